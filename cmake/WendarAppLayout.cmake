# The layout of app/: one folder per part of the application, each with its own
# CMakeLists.txt that lists every one of its files in exactly one of its
# libraries (a core half without GTK, a user interface half, or both), and no
# include cycle between the folders (WendarIncludeCycles.cmake).
#
# A file that no library lists would be left out of the build, or land in the
# wrong half, without anyone noticing; the configure fails on it instead. The
# include-cycle check runs at configure time and again in every build that
# follows an edit of a file of app/ (target wendar_app_include_cycles).

include(${CMAKE_CURRENT_LIST_DIR}/WendarToolkitFree.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/WendarIncludeCycles.cmake)

function(wendar_check_app_layout appDir)
  file(GLOB entries LIST_DIRECTORIES true RELATIVE "${appDir}" "${appDir}/*")
  set(problems "")
  set(everyFile "")
  foreach(folder ${entries})
    if(NOT IS_DIRECTORY "${appDir}/${folder}")
      continue()
    endif()
    get_property(targets DIRECTORY "${appDir}/${folder}" PROPERTY BUILDSYSTEM_TARGETS)
    set(listed "")
    foreach(target ${targets})
      wendar_target_files(${target} files)
      foreach(file ${files})
        if(file IN_LIST listed)
          file(RELATIVE_PATH shown "${appDir}/.." "${file}")
          string(APPEND problems "  ${shown} is listed by more than one library of app/${folder}\n")
        endif()
      endforeach()
      list(APPEND listed ${files})
    endforeach()
    list(APPEND everyFile ${listed})
    file(GLOB_RECURSE present "${appDir}/${folder}/*.h" "${appDir}/${folder}/*.cpp")
    list(SORT present)
    foreach(file ${present})
      if(NOT file IN_LIST listed)
        file(RELATIVE_PATH shown "${appDir}/.." "${file}")
        string(APPEND problems "  ${shown} is in no library: list it in app/${folder}/CMakeLists.txt, "
          "in the core half when it needs no GTK\n")
      endif()
    endforeach()
  endforeach()
  if(problems)
    message(FATAL_ERROR "Files of app/ outside its libraries:\n${problems}")
  endif()
  wendar_check_include_cycles("${appDir}")

  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/include-cycles.stamp)
  set(script ${CMAKE_SOURCE_DIR}/cmake/WendarIncludeCycles.cmake)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DWENDAR_APP_DIR=${appDir} -P ${script}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${everyFile} ${script}
    COMMENT "Checking the folders of app/ for include cycles"
    VERBATIM)
  add_custom_target(wendar_app_include_cycles ALL DEPENDS ${stamp})
endfunction()
