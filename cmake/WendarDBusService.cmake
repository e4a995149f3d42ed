# wendar_dbus_service(<target> NAME <bus name>
#                     [EXEC <path>] [BUILD_DIRECTORY <folder>] [NO_INSTALL])
#
# Writes the D-Bus activation file "<bus name>.service" for an executable
# target: one for the build tree (Exec = the built executable, or EXEC when
# given; into ${CMAKE_BINARY_DIR}/dbus-services unless BUILD_DIRECTORY says
# otherwise), which the tests' private buses use, and one for installation
# (Exec = the installed executable in <prefix>/${WENDAR_INSTALL_BIN_DIR}, the
# prefix as given at install time), written into share/dbus-1/services when the
# executable itself is installed. Both Exec= lines are quoted
# (WendarExecLine.cmake): the build tree or the prefix may have a space in it.
include(${CMAKE_CURRENT_LIST_DIR}/WendarExecLine.cmake)

function(wendar_dbus_service target)
  cmake_parse_arguments(S "NO_INSTALL" "NAME;EXEC;BUILD_DIRECTORY" "" ${ARGN})
  if(NOT S_NAME)
    message(FATAL_ERROR "wendar_dbus_service(${target}): NAME is required")
  endif()
  if(S_EXEC)
    wendar_exec_escape(exec "${S_EXEC}")
    set(exec "\"${exec}\"")
  else()
    wendar_target_exec(exec ${target})
  endif()
  if(NOT S_BUILD_DIRECTORY)
    set(S_BUILD_DIRECTORY ${CMAKE_BINARY_DIR}/dbus-services)
  endif()
  file(GENERATE OUTPUT ${S_BUILD_DIRECTORY}/${S_NAME}.service
    CONTENT "[D-BUS Service]\nName=${S_NAME}\nExec=${exec}\n")
  if(NOT S_NO_INSTALL)
    install(TARGETS ${target} RUNTIME DESTINATION ${WENDAR_INSTALL_BIN_DIR})
    install(CODE "include([==[${CMAKE_CURRENT_FUNCTION_LIST_DIR}/WendarExecLine.cmake]==])
      wendar_write_activation_file(\"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/dbus-1/services/${S_NAME}.service\"
        ${S_NAME} \"\${CMAKE_INSTALL_PREFIX}/${WENDAR_INSTALL_BIN_DIR}/$<TARGET_FILE_NAME:${target}>\")")
  endif()
endfunction()
