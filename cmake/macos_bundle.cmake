# The macOS application bundle, larkway.app: the desktop program with its page, the browser
# extension, the CA bundle and the icon under Contents/Resources. Its Info.plist values live
# here once, for the bundle (built on macOS) and for the test that reads the list back on any
# system.

# Also the launchd agent's label (src/app/autostart.cpp).
set(LARKWAY_BUNDLE_ID app.larkway.tray)
set(LARKWAY_BUNDLE_PLIST ${PROJECT_SOURCE_DIR}/packaging/macos/Info.plist.in)
# The target properties that become the template's MACOSX_BUNDLE_* variables.
set(LARKWAY_BUNDLE_PROPERTIES
  MACOSX_BUNDLE_BUNDLE_NAME larkway
  MACOSX_BUNDLE_GUI_IDENTIFIER ${LARKWAY_BUNDLE_ID}
  MACOSX_BUNDLE_SHORT_VERSION_STRING ${PROJECT_VERSION}
  MACOSX_BUNDLE_BUNDLE_VERSION ${PROJECT_VERSION}
  MACOSX_BUNDLE_ICON_FILE larkway.icns)
# Contents/MacOS/larkway; CMake gives the template the executable's name itself.
set(LARKWAY_BUNDLE_EXECUTABLE larkway)

# The Info.plist as CMake writes it into the bundle: the template configured with the same
# variables (CMake's own configuration is configure_file's, without @ONLY).
function(larkway_configure_bundle_plist output)
  set(values ${LARKWAY_BUNDLE_PROPERTIES})
  while(values)
    list(POP_FRONT values name value)
    set(${name} "${value}")
  endwhile()
  set(MACOSX_BUNDLE_EXECUTABLE_NAME ${LARKWAY_BUNDLE_EXECUTABLE})
  configure_file(${LARKWAY_BUNDLE_PLIST} ${output})
endfunction()

# Files under `folder` (web, extension) into Contents/Resources/<folder>, one by one, so that
# a changed file is copied again.
function(larkway_bundle_folder target folder)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}/${folder}
       ${PROJECT_SOURCE_DIR}/${folder}/*)
  foreach(file IN LISTS files)
    get_filename_component(subfolder ${folder}/${file} DIRECTORY)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/${folder}/${file})
    set_source_files_properties(${PROJECT_SOURCE_DIR}/${folder}/${file}
      PROPERTIES MACOSX_PACKAGE_LOCATION Resources/${subfolder})
  endforeach()
endfunction()

# Makes `target` the bundle, at the top of the build tree beside the `larkway` program.
function(larkway_macos_bundle target)
  set_target_properties(${target} PROPERTIES
    MACOSX_BUNDLE TRUE
    OUTPUT_NAME ${LARKWAY_BUNDLE_EXECUTABLE}
    MACOSX_BUNDLE_INFO_PLIST ${LARKWAY_BUNDLE_PLIST}
    RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
  set(values ${LARKWAY_BUNDLE_PROPERTIES})
  while(values)
    list(POP_FRONT values name value)
    set_target_properties(${target} PROPERTIES ${name} "${value}")
  endwhile()

  larkway_bundle_folder(${target} web)
  larkway_bundle_folder(${target} extension)

  # The CA bundle the program trusts (copied into the build tree by the top level).
  set(ca ${PROJECT_BINARY_DIR}/resources/cacert.pem)
  target_sources(${target} PRIVATE ${ca})
  set_source_files_properties(${ca} PROPERTIES GENERATED TRUE MACOSX_PACKAGE_LOCATION Resources)
  add_dependencies(${target} larkway_resources)

  # The icon set, drawn at build time by the Cairo code of the tray's icon.
  find_program(LARKWAY_PNG2ICNS png2icns)
  find_program(LARKWAY_ICONUTIL iconutil)
  if(NOT LARKWAY_PNG2ICNS AND NOT LARKWAY_ICONUTIL)
    message(FATAL_ERROR "The bundle's icon needs png2icns (Homebrew: libicns) or iconutil (Xcode)")
  endif()
  set(icns ${CMAKE_CURRENT_BINARY_DIR}/larkway.icns)
  add_custom_command(
    OUTPUT ${icns}
    COMMAND ${CMAKE_COMMAND} -DICONS_TOOL=$<TARGET_FILE:larkway-icons> -DOUTPUT=${icns}
            -DPNG2ICNS=${LARKWAY_PNG2ICNS} -DICONUTIL=${LARKWAY_ICONUTIL}
            -P ${PROJECT_SOURCE_DIR}/packaging/macos/make_icns.cmake
    DEPENDS larkway-icons ${PROJECT_SOURCE_DIR}/packaging/macos/make_icns.cmake
    COMMENT "Drawing the bundle's icon set")
  target_sources(${target} PRIVATE ${icns})
  set_source_files_properties(${icns} PROPERTIES MACOSX_PACKAGE_LOCATION Resources)
endfunction()
