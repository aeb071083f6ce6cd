# fish completion for reapit: a directory, then nothing for the seconds,
# then names inside the directory as typed rather than the current one,
# which is where the tool will look for them.

# Prints the names under the directory typed first that could complete the
# token at the cursor, subdirectories with a / after them.
function __reapit_names
    set -l tokens (commandline -opc)
    # The directory as the tool will get it, a leading ~ expanded; the
    # tool joins an empty one and a name into /name.
    set -l prefix (string replace -r '^~(?=/|$)' -- $HOME "$tokens[2]")/
    set -l token "$(commandline -ct | string unescape)"
    # The part of the token up to its last /, a folder under the directory.
    set -l sub (string replace -r '[^/]*$' '' -- "$token")
    set -l paths "$prefix$sub"*
    # Hidden names only when one is being typed, as elsewhere.
    if string match -q -- "$sub.*" "$token"
        set paths $paths "$prefix$sub".*
    end
    # The token's folder, then the name as found, whatever the glob made of
    # the slashes before it.
    for path in $paths
        set -l name $sub(string replace -r '^.*/' '' -- $path)
        test -d $path; and set name $name/
        echo $name
    end
end

complete -c reapit -f
complete -c reapit -n 'test (count (commandline -opc)) -eq 1' \
    -a '(__fish_complete_directories (commandline -ct))'
complete -c reapit -n 'test (count (commandline -opc)) -ge 3' \
    -a '(__reapit_names)'
