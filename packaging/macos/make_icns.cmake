# The bundle's icon (larkway.icns) from the application icon drawn at every size of a macOS
# icon set:
#   cmake -DICONS_TOOL=<larkway-icons> -DOUTPUT=<larkway.icns> [-DPNG2ICNS=<png2icns>]
#         [-DICONUTIL=<iconutil>] -P make_icns.cmake
# png2icns (icnsutils; libicns on a Mac) when given, otherwise macOS's own iconutil.
foreach(required ICONS_TOOL OUTPUT)
  if(NOT ${required})
    message(FATAL_ERROR "make_icns.cmake: ${required} not given")
  endif()
endforeach()

get_filename_component(output_dir ${OUTPUT} DIRECTORY)
set(iconset ${output_dir}/larkway.iconset)
file(REMOVE_RECURSE ${iconset})
execute_process(COMMAND ${ICONS_TOOL} iconset ${iconset} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "larkway-icons failed: ${status}")
endif()

file(REMOVE ${OUTPUT})
if(PNG2ICNS)
  # One image per pixel size; png2icns picks the icon type from it.
  set(images)
  foreach(name 16x16 32x32 128x128 256x256 512x512 512x512@2x)
    list(APPEND images ${iconset}/icon_${name}.png)
  endforeach()
  execute_process(COMMAND ${PNG2ICNS} ${OUTPUT} ${images} RESULT_VARIABLE status OUTPUT_QUIET)
elseif(ICONUTIL)
  execute_process(COMMAND ${ICONUTIL} -c icns -o ${OUTPUT} ${iconset} RESULT_VARIABLE status)
else()
  message(FATAL_ERROR "make_icns.cmake: neither PNG2ICNS nor ICONUTIL given")
endif()
if(NOT status EQUAL 0 OR NOT EXISTS ${OUTPUT})
  message(FATAL_ERROR "the icon set was not made: ${status}")
endif()
