# The agent's texts in the user's language. Each po/<language>.po is checked
# and compiled by msgfmt into locale/<language>/LC_MESSAGES/zavivede.mo beside
# the agent in the build tree, where the agent looks first (so `make run` and
# the tests find them), and the package installs it under share/locale.
find_program(ZV_MSGFMT msgfmt REQUIRED)
find_program(ZV_XGETTEXT xgettext REQUIRED)
find_program(ZV_MSGMERGE msgmerge REQUIRED)

set(ZV_CATALOGUE_DIR ${CMAKE_BINARY_DIR}/locale)
file(GLOB ZV_PO_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/po/*.po)
set(ZV_LANGUAGES)
set(ZV_CATALOGUES)
foreach(po ${ZV_PO_FILES})
  get_filename_component(language ${po} NAME_WE)
  set(folder ${ZV_CATALOGUE_DIR}/${language}/LC_MESSAGES)
  add_custom_command(OUTPUT ${folder}/zavivede.mo
    COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
    COMMAND ${ZV_MSGFMT} --check --output-file=${folder}/zavivede.mo ${po}
    DEPENDS ${po}
    COMMENT "Compiling the ${language} texts"
    VERBATIM)
  list(APPEND ZV_LANGUAGES ${language})
  list(APPEND ZV_CATALOGUES ${folder}/zavivede.mo)
endforeach()
add_custom_target(zavivede_catalogues ALL DEPENDS ${ZV_CATALOGUES})
add_dependencies(zavivede zavivede_catalogues)

# The template, every text of the sources, made afresh whenever a source
# changes; the tests check that po/ translates all of it. `make po` merges it
# into every po/<language>.po, where a new text waits for its translation and
# a changed one is marked fuzzy (msgfmt leaves it out until a translator
# confirms it). File names without line numbers, so that moving code leaves
# the .po files alone.
set(ZV_TEMPLATE ${CMAKE_BINARY_DIR}/po/zavivede.pot)
file(GLOB_RECURSE ZV_TEXT_SOURCES CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}
  ${CMAKE_SOURCE_DIR}/src/*.cpp ${CMAKE_SOURCE_DIR}/src/*.h)
list(SORT ZV_TEXT_SOURCES)
list(TRANSFORM ZV_TEXT_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/ OUTPUT_VARIABLE ZV_TEXT_SOURCE_PATHS)
add_custom_command(OUTPUT ${ZV_TEMPLATE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/po
  COMMAND ${ZV_XGETTEXT} --language=C++ --from-code=UTF-8 --force-po
    # Only our three names; the percent sign means nothing in a fmt text.
    --keyword --keyword=_ --keyword=_f --keyword=_n:1,2
    --flag=_:1:no-c-format --flag=_f:1:no-c-format --flag=_n:1:no-c-format --flag=_n:2:no-c-format
    --add-comments=TRANSLATORS: --add-location=file --sort-by-file --no-wrap
    --package-name=zavivede --package-version=${ZV_VERSION}
    --msgid-bugs-address=suporte@zavivede.example --copyright-holder=ZaVivede
    --output=${ZV_TEMPLATE} ${ZV_TEXT_SOURCES}
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  DEPENDS ${ZV_TEXT_SOURCE_PATHS}
  COMMENT "Collecting the texts to translate"
  VERBATIM)
add_custom_target(zavivede_template ALL DEPENDS ${ZV_TEMPLATE})

set(ZV_PO_MERGES)
foreach(po ${ZV_PO_FILES})
  list(APPEND ZV_PO_MERGES COMMAND ${ZV_MSGMERGE} --quiet --update --backup=none --add-location=file --no-wrap ${po} ${ZV_TEMPLATE})
endforeach()
add_custom_target(zavivede_update_po ${ZV_PO_MERGES}
  DEPENDS ${ZV_TEMPLATE}
  COMMENT "Merging the template into po/"
  VERBATIM)
