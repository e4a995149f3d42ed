# No folder of app/ includes a folder that includes it back, directly or
# through others: the folders form layers (session at the bottom, the shell at
# the top), so each can be built, linked and understood without those above it.
#
# Runs at configure time (wendar_check_include_cycles, from
# WendarAppLayout.cmake) and on its own:
#   cmake -DWENDAR_APP_DIR=<tree>/app -P cmake/WendarIncludeCycles.cmake
# On a cycle it prints every include line that closes one and fails.

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  cmake_minimum_required(VERSION 3.20)
endif()

function(wendar_check_include_cycles appDir)
  file(GLOB entries LIST_DIRECTORIES true RELATIVE "${appDir}" "${appDir}/*")
  set(folders "")
  foreach(entry ${entries})
    if(IS_DIRECTORY "${appDir}/${entry}")
      list(APPEND folders ${entry})
    endif()
  endforeach()

  foreach(folder ${folders})
    set(node_${folder} ${folder})
  endforeach()

  set(nodes "")
  foreach(folder ${folders})
    list(APPEND nodes ${node_${folder}})
  endforeach()
  list(REMOVE_DUPLICATES nodes)
  foreach(node ${nodes})
    set(successors_${node} "")
  endforeach()

  # The edges, each with the include lines that make it.
  foreach(folder ${folders})
    file(GLOB_RECURSE files "${appDir}/${folder}/*.h" "${appDir}/${folder}/*.cpp")
    list(SORT files)
    foreach(file ${files})
      file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"app/[^/\"]+/")
      foreach(line ${includes})
        string(REGEX MATCH "\"app/([^/\"]+)/" ignored "${line}")
        set(target ${CMAKE_MATCH_1})
        if(NOT target IN_LIST folders)
          continue()
        endif()
        set(from ${node_${folder}})
        set(to ${node_${target}})
        if(from STREQUAL to)
          continue()
        endif()
        list(APPEND successors_${from} ${to})
        file(RELATIVE_PATH shown "${appDir}/.." "${file}")
        string(STRIP "${line}" line)
        list(APPEND lines_${from}_${to} "  ${shown}: ${line}")
      endforeach()
    endforeach()
  endforeach()

  # What each node reaches.
  foreach(node ${nodes})
    list(REMOVE_DUPLICATES successors_${node})
    set(reached "")
    set(pending ${successors_${node}})
    while(pending)
      list(POP_FRONT pending next)
      if(NOT next IN_LIST reached)
        list(APPEND reached ${next})
        list(APPEND pending ${successors_${next}})
      endif()
    endwhile()
    set(reaches_${node} ${reached})
  endforeach()

  # An edge a -> b closes a cycle when b reaches a.
  set(report "")
  foreach(from ${nodes})
    foreach(to ${successors_${from}})
      if(from IN_LIST reaches_${to})
        string(REPLACE "+" " and app/" fromName "${from}")
        string(REPLACE "+" " and app/" toName "${to}")
        list(JOIN lines_${from}_${to} "\n" shown)
        string(APPEND report "app/${fromName} -> app/${toName}, which leads back:\n${shown}\n")
      endif()
    endforeach()
  endforeach()
  if(report)
    message(FATAL_ERROR "Include cycle between folders of app/ (a folder includes only the folders below it):\n"
      "${report}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT WENDAR_APP_DIR)
    message(FATAL_ERROR "usage: cmake -DWENDAR_APP_DIR=<tree>/app -P ${CMAKE_CURRENT_LIST_FILE}")
  endif()
  wendar_check_include_cycles("${WENDAR_APP_DIR}")
  message(STATUS "No include cycle between the folders of ${WENDAR_APP_DIR}")
endif()
