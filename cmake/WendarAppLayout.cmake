# The layout of app/: one folder per part of the application, each with its own
# CMakeLists.txt that lists every one of its files in exactly one of its
# libraries (a core half without GTK, a user interface half, or both), and no
# include cycle between the folders (WendarIncludeCycles.cmake).
#
# A file that no library lists would be left out of the build, or land in the
# wrong half, without anyone noticing; the configure fails on it instead.

include(${CMAKE_CURRENT_LIST_DIR}/WendarToolkitFree.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/WendarIncludeCycles.cmake)

function(wendar_check_app_layout appDir)
  file(GLOB entries LIST_DIRECTORIES true RELATIVE "${appDir}" "${appDir}/*")
  set(problems "")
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
endfunction()
