# Makes quorvel-ctl's manual page from its template: the section of command
# words is written from src/protocol/command_words.def, the table the service,
# quorvel-ctl send --help and the page's tooltips are made from too.
# cmake -DTEMPLATE=quorvel-ctl.1.in -DWORDS=command_words.def -DOUT=quorvel-ctl.1 -P command_words.cmake
file(STRINGS "${WORDS}" rows REGEX "^QUORVEL_COMMAND\\(")
set(section "")
foreach(row IN LISTS rows)
    if(NOT row MATCHES "^QUORVEL_COMMAND\\([^,]+, *[^,]+, *\"([^\"]*)\", *\"([^\"]*)\", *k[A-Za-z]+\\)$")
        message(FATAL_ERROR "command_words.def: not a row of five fields: ${row}")
    endif()
    set(usage "${CMAKE_MATCH_1}")
    set(help "${CMAKE_MATCH_2}")
    # roff: a hyphen is a minus sign only when escaped.
    foreach(text usage help)
        string(REPLACE "\\" "\\\\" ${text} "${${text}}")
        string(REPLACE "-" "\\-" ${text} "${${text}}")
    endforeach()
    string(APPEND section ".TP\n.B ${usage}\n${help}.\n")
endforeach()
file(READ "${TEMPLATE}" page)
string(REPLACE "@COMMAND_WORDS@\n" "${section}" page "${page}")
file(WRITE "${OUT}" "${page}")
