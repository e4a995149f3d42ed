# A core library builds and links without the window toolkit: nothing in its
# link closure may be GTK, libadwaita, WebKitGTK or a user interface library,
# and none of its files may include a toolkit header or a header that a user
# interface library lists. Checked at the end of the configure (when every
# library of the tree is known) so that a stray dependency fails the build at
# once.
#
# A library with widgets marks itself with wendar_ui_library(<target>); a core
# library asks for the check with wendar_require_toolkit_free(<target>).

set(WENDAR_TOOLKIT_REGEX "gtk|gdk-4|adwaita|webkit")

# The absolute paths of a target's listed files.
function(wendar_target_files target out)
  get_target_property(sourceDir ${target} SOURCE_DIR)
  get_target_property(sources ${target} SOURCES)
  set(files "")
  foreach(source ${sources})
    if(NOT IS_ABSOLUTE "${source}")
      set(source "${sourceDir}/${source}")
    endif()
    cmake_path(NORMAL_PATH source)
    list(APPEND files "${source}")
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

function(wendar_ui_library target)
  set_target_properties(${target} PROPERTIES WENDAR_UI_LIBRARY TRUE)
  set_property(GLOBAL APPEND PROPERTY WENDAR_UI_LIBRARIES ${target})
endfunction()

function(wendar_require_toolkit_free target)
  # A deferred call reads its variables when it runs: the name goes in as text.
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL wendar_check_toolkit_free [[${target}]])")
endfunction()

function(wendar_check_toolkit_free target)
  set(pending ${target})
  set(seen "")
  while(pending)
    list(POP_FRONT pending item)
    # $<LINK_ONLY:x> and similar wrappers around a plain name.
    string(REGEX REPLACE "^\\$<[A-Z_]+:(.*)>$" "\\1" item "${item}")
    if(item STREQUAL "" OR item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen "${item}")
    string(TOLOWER "${item}" lower)
    if(lower MATCHES "${WENDAR_TOOLKIT_REGEX}")
      message(FATAL_ERROR "${target} must link no window toolkit, but its link closure holds ${item}")
    endif()
    if(NOT TARGET ${item})
      continue()
    endif()
    get_target_property(ui ${item} WENDAR_UI_LIBRARY)
    if(ui)
      message(FATAL_ERROR "${target} must link no user interface library, but its link closure holds ${item}")
    endif()
    get_target_property(type ${item} TYPE)
    set(links "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${item} LINK_LIBRARIES)
      if(direct)
        list(APPEND links ${direct})
      endif()
    endif()
    get_target_property(interface ${item} INTERFACE_LINK_LIBRARIES)
    if(interface)
      list(APPEND links ${interface})
    endif()
    list(APPEND pending ${links})
  endwhile()

  # Headers: no include of the toolkit or of a file of a user interface library.
  set(uiFiles "")
  get_property(uiLibraries GLOBAL PROPERTY WENDAR_UI_LIBRARIES)
  foreach(library ${uiLibraries})
    wendar_target_files(${library} files)
    list(APPEND uiFiles ${files})
  endforeach()
  wendar_target_files(${target} files)
  foreach(file ${files})
    if(NOT file MATCHES "\\.(h|cpp)$")
      continue()
    endif()
    file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include")
    foreach(line ${includes})
      string(TOLOWER "${line}" lower)
      if(lower MATCHES "<(${WENDAR_TOOLKIT_REGEX})")
        message(FATAL_ERROR "${file} (in ${target}) must not include a header of the window toolkit: ${line}")
      endif()
      if(line MATCHES "#[ \t]*include[ \t]*\"([^\"]+)\"")
        set(included "${CMAKE_SOURCE_DIR}/${CMAKE_MATCH_1}")
        if(included IN_LIST uiFiles)
          message(FATAL_ERROR
            "${file} (in ${target}) must not include a header of a user interface library: ${line}")
        endif()
      endif()
    endforeach()
  endforeach()
endfunction()
