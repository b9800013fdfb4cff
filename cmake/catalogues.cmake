# The programs' messages in other languages (GNU gettext): po/LANG.po compiled with msgfmt into
# LANG/LC_MESSAGES/picserver.mo.  po/CMakeLists.txt builds them once, for the package to install
# under PICSERVER_LOCALE_DIR; picserver_catalogues(TARGET) puts a copy into the folder "locale"
# beside a program of the build tree, where the program looks first (app/options/messages.h).

# The languages with a catalogue: po/LANG.po for each.
set(PICSERVER_LANGUAGES cs)

# Where the installed programs find the catalogues: the system's folder, where the package puts
# them (the programs themselves live in CMAKE_INSTALL_PREFIX, /opt/picserver).
set(PICSERVER_LOCALE_DIR /usr/share/locale CACHE PATH "Folder of the messages' catalogues")

# A build of the Qt-free part goes without catalogues when msgfmt is missing: its programs then
# speak English.
if(PICSERVER_SERVICE_ONLY)
  find_program(PICSERVER_MSGFMT msgfmt)
else()
  find_program(PICSERVER_MSGFMT msgfmt REQUIRED)
endif()
if(NOT PICSERVER_MSGFMT)
  message(STATUS "The messages' catalogues are left out: msgfmt (gettext) is missing")
endif()

# The catalogue of LANG as po/CMakeLists.txt builds it.
function(picserver_catalogue_file lang result)
  set(${result} ${PROJECT_BINARY_DIR}/po/${lang}/LC_MESSAGES/picserver.mo PARENT_SCOPE)
endfunction()

#   picserver_catalogues(TARGET)
function(picserver_catalogues target)
  if(NOT PICSERVER_MSGFMT)
    return()
  endif()
  get_target_property(folder ${target} RUNTIME_OUTPUT_DIRECTORY)
  if(NOT folder)
    get_target_property(folder ${target} BINARY_DIR)
  endif()
  set(copies "")
  foreach(lang IN LISTS PICSERVER_LANGUAGES)
    picserver_catalogue_file(${lang} built)
    set(copy ${folder}/locale/${lang}/LC_MESSAGES/picserver.mo)
    add_custom_command(OUTPUT ${copy}
      COMMAND ${CMAKE_COMMAND} -E copy ${built} ${copy}
      DEPENDS ${built} picserver_catalogues
      VERBATIM)
    list(APPEND copies ${copy})
  endforeach()
  add_custom_target(${target}_catalogues ALL DEPENDS ${copies})
  add_dependencies(${target} ${target}_catalogues)
endfunction()
