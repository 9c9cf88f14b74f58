# Stages the files an installer carries and writes their list with digests (cmake -P).
#   -DPAYLOAD=<folder, emptied first>
#   -DPROGRAMS=<destination>=<built file>|...     the programs
#   -DEXTRAS=<folder>                              the other files, by their destinations; when
#                                                  empty, each is a short text naming it (tests)
#   -DLIST=<file>                                  the release-payload.json to write
set(_extras
    wintun.dll wireguard.dll AgentSkills/ovrimvpn/SKILL.md AgentSkills/ovrimvpn/agents/openai.yaml
    Licenses/DB-IP.txt Source/LICENSE Source/Wintun-LICENSE.txt Source/WireGuardNT-LICENSE.txt
    Source/windows-routing-source.tar.gz)
file(REMOVE_RECURSE ${PAYLOAD})
file(MAKE_DIRECTORY ${PAYLOAD})
set(_destinations)
string(REPLACE "|" ";" _pairs "${PROGRAMS}")
foreach(_pair IN LISTS _pairs)
  string(FIND "${_pair}" "=" _at)
  string(SUBSTRING "${_pair}" 0 ${_at} _destination)
  math(EXPR _at "${_at} + 1")
  string(SUBSTRING "${_pair}" ${_at} -1 _source)
  configure_file(${_source} ${PAYLOAD}/${_destination} COPYONLY)
  list(APPEND _destinations ${_destination})
endforeach()
foreach(_destination IN LISTS _extras)
  if(EXTRAS)
    if(NOT EXISTS ${EXTRAS}/${_destination})
      message(FATAL_ERROR "the installer's ${_destination} is missing from ${EXTRAS}")
    endif()
    configure_file(${EXTRAS}/${_destination} ${PAYLOAD}/${_destination} COPYONLY)
  else()
    file(WRITE ${PAYLOAD}/${_destination} "Stand-in for ${_destination} in test installers.\n")
  endif()
  list(APPEND _destinations ${_destination})
endforeach()
# Destinations in ascending byte order, "/" between folders.
list(SORT _destinations COMPARE STRING CASE SENSITIVE)
set(_json "{")
set(_separator "")
foreach(_destination IN LISTS _destinations)
  file(SHA256 ${PAYLOAD}/${_destination} _digest)
  string(APPEND _json "${_separator}\"${_destination}\":\"${_digest}\"")
  set(_separator ",")
endforeach()
string(APPEND _json "}")
file(WRITE ${LIST} "${_json}")
configure_file(${LIST} ${PAYLOAD}/release-payload.json COPYONLY)
