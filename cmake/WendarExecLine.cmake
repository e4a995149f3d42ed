# The Exec= lines of the files the build writes for other programs to start
# ours from: the D-Bus activation files and the desktop entry.
#
# Both split an Exec= value into words as a shell does: a path with a space
# ("…/with space/wendar/build/bin/KestroProcesses") would be two words, the
# first a program that does not exist. So each path is written in double
# quotes, with the four characters that stay special inside them (" ` $ \)
# escaped by a backslash. Both read their values as strings first, which turns
# "\\" into one backslash (and refuses a backslash before anything else), so
# each of those backslashes is written twice. A desktop entry also takes "%"
# for a field code: there it is written "%%".
#
# Included by the build and, at install time, by the installation's own code
# (the prefix is known only then), so both write the same quoting.

# wendar_exec_escape(<variable> <text> [DESKTOP_ENTRY])
# <text> escaped for the inside of a double-quoted Exec= argument.
function(wendar_exec_escape variable text)
  cmake_parse_arguments(E "DESKTOP_ENTRY" "" "" ${ARGN})
  if(text MATCHES "[\n\r]")
    message(FATAL_ERROR "An Exec= line cannot name a path with a line break in it: ${text}")
  endif()
  string(REPLACE "\\" "\\\\" escaped "${text}")
  string(REPLACE "\"" "\\\"" escaped "${escaped}")
  string(REPLACE "`" "\\`" escaped "${escaped}")
  string(REPLACE "$" "\\$" escaped "${escaped}")
  string(REPLACE "\\" "\\\\" escaped "${escaped}")
  if(E_DESKTOP_ENTRY)
    string(REPLACE "%" "%%" escaped "${escaped}")
  endif()
  set(${variable} "${escaped}" PARENT_SCOPE)
endfunction()

# wendar_write_activation_file(<file> <bus name> <executable>)
function(wendar_write_activation_file file name executable)
  wendar_exec_escape(exec "${executable}")
  file(WRITE "${file}" "[D-BUS Service]\nName=${name}\nExec=\"${exec}\"\n")
endfunction()

# wendar_write_desktop_entry(<file> <template> <executable>)
# The template's "@WENDAR_EXEC@" becomes the quoted executable.
function(wendar_write_desktop_entry file template executable)
  wendar_exec_escape(exec "${executable}" DESKTOP_ENTRY)
  file(READ "${template}" entry)
  string(REPLACE "@WENDAR_EXEC@" "\"${exec}\"" entry "${entry}")
  file(WRITE "${file}" "${entry}")
endfunction()

# wendar_target_exec(<variable> <target> [DESKTOP_ENTRY])
# The quoted Exec= argument naming an executable target of the build tree, for
# file(GENERATE): its folder is known now and escaped here, its file name only
# when the build is generated ($<TARGET_FILE_NAME>, which takes no escaping:
# the targets' names are plain).
function(wendar_target_exec variable target)
  get_target_property(folder ${target} RUNTIME_OUTPUT_DIRECTORY)
  if(NOT folder)
    message(FATAL_ERROR "${target} needs a RUNTIME_OUTPUT_DIRECTORY for its Exec= line")
  endif()
  wendar_exec_escape(escaped "${folder}" ${ARGN})
  set(${variable} "\"${escaped}/$<TARGET_FILE_NAME:${target}>\"" PARENT_SCOPE)
endfunction()
