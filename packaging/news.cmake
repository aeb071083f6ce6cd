# NEWS at the top of the tree is the one list of changes. Each entry is a
# heading `reapit VERSION (YYYY-MM-DD)`, an empty line and items indented
# as a Debian changelog's are; the newest entry comes first.

# Sets `out` to the day `iso` (YYYY-MM-DD) as a Debian changelog dates it:
# midnight UTC, in RFC 5322 form.
function(reapit_rfc5322_date iso out)
  if(NOT iso MATCHES "^([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$")
    message(FATAL_ERROR "NEWS: '${iso}' is not a date YYYY-MM-DD")
  endif()
  set(year ${CMAKE_MATCH_1})
  set(dd ${CMAKE_MATCH_3})
  # Read as numbers, not as octal.
  string(REGEX REPLACE "^0" "" month ${CMAKE_MATCH_2})
  string(REGEX REPLACE "^0" "" day ${dd})
  # The weekday by Sakamoto's method: 0 is Sunday.
  set(offsets 0 3 2 5 0 3 5 1 4 6 2 4)
  math(EXPR index "${month} - 1")
  list(GET offsets ${index} offset)
  set(y ${year})
  if(month LESS 3)
    math(EXPR y "${y} - 1")
  endif()
  math(EXPR weekday
    "(${y} + ${y} / 4 - ${y} / 100 + ${y} / 400 + ${offset} + ${day}) % 7")
  set(weekdays Sun Mon Tue Wed Thu Fri Sat)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(GET weekdays ${weekday} weekday_name)
  list(GET months ${index} month_name)
  set(${out}
    "${weekday_name}, ${dd} ${month_name} ${year} 00:00:00 +0000"
    PARENT_SCOPE)
endfunction()

# Writes to `changelog` the Debian changelog made of NEWS: an entry for each
# of its entries, with the same items, signed by `contact` on its date. Sets
# `date_out` to the date of the newest, which must be this version's.
function(reapit_changelog_from_news news contact changelog date_out)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${news})
  file(READ ${news} rest)
  set(text "")
  set(newest "")
  set(heading "^reapit ([^ \n]+) \\(([^)\n]*)\\)\n")
  while(NOT rest STREQUAL "")
    if(NOT rest MATCHES "${heading}")
      string(REGEX MATCH "^[^\n]*" line "${rest}")
      message(FATAL_ERROR
        "NEWS: '${line}' is not a heading 'reapit VERSION (YYYY-MM-DD)'")
    endif()
    set(version ${CMAKE_MATCH_1})
    set(iso ${CMAKE_MATCH_2})
    if(newest STREQUAL "")
      set(newest ${version})
      set(${date_out} ${iso} PARENT_SCOPE)
    endif()
    string(LENGTH "${CMAKE_MATCH_0}" skip)
    string(SUBSTRING "${rest}" ${skip} -1 rest)
    # The items run up to the next heading.
    string(FIND "${rest}" "\nreapit " end)
    if(end EQUAL -1)
      set(items "${rest}")
      set(rest "")
    else()
      math(EXPR end "${end} + 1")
      string(SUBSTRING "${rest}" 0 ${end} items)
      string(SUBSTRING "${rest}" ${end} -1 rest)
    endif()
    string(STRIP "${items}" items)
    reapit_rfc5322_date(${iso} signed)
    string(APPEND text "reapit (${version}) unstable; urgency=medium\n\n"
      "  ${items}\n\n -- ${contact}  ${signed}\n\n")
  endwhile()
  if(NOT newest STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR
      "NEWS: the newest entry is for '${newest}', not ${PROJECT_VERSION}")
  endif()
  string(STRIP "${text}" text)
  file(WRITE ${changelog} "${text}\n")
endfunction()

# Writes to `changelog` the %changelog of an .rpm made of NEWS: an entry for
# each of its entries, newest first, dated and signed by `contact`, its
# items as lines beginning with a dash.
function(reapit_rpm_changelog_from_news news contact changelog)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${news})
  file(STRINGS ${news} lines)
  set(text "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^reapit ([^ ]+) \\(([^)]*)\\)$")
      set(version ${CMAKE_MATCH_1})
      reapit_rfc5322_date(${CMAKE_MATCH_2} signed)
      # "Sun, 13 Dec 2026 ..." as rpm writes it: "Sun Dec 13 2026".
      string(REGEX REPLACE "^(...), (..) (...) (....) .*" "\\1 \\3 \\2 \\4"
        signed "${signed}")
      if(NOT text STREQUAL "")
        string(APPEND text "\n")
      endif()
      string(APPEND text "* ${signed} ${contact} - ${version}-1\n")
    elseif(line MATCHES "^  \\* (.*)")
      string(APPEND text "- ${CMAKE_MATCH_1}\n")
    elseif(line MATCHES "^    (.*)")
      string(APPEND text "  ${CMAKE_MATCH_1}\n")
    endif()
  endforeach()
  file(WRITE ${changelog} "${text}")
endfunction()
