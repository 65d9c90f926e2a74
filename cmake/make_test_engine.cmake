# Packs an engine program (the stand-in, or the real engine built from its module) as a
# release archive of the pinned version and writes a test engine build's digests file for it
# in the same folder. Run with -DPROGRAM=... -DOUT_DIR=... -DARCH=... [-DDIGESTS=file name]
# [-DWHAT=words for the file's comment] [-DOS=windows: a .zip holding a folder entry and
# sing-box.exe, as the release's Windows archive does; the default, linux, is a .tar.gz].
if(NOT DIGESTS)
  set(DIGESTS test-engine-build.txt)
endif()
if(NOT WHAT)
  set(WHAT "the stand-in")
endif()
if(NOT OS)
  set(OS linux)
endif()
set(name "sing-box-1.13.19-${OS}-${ARCH}")
if(OS STREQUAL "windows")
  set(program sing-box.exe)
  set(archive "${name}.zip")
  set(pack cf "${archive}" --format=zip)
else()
  set(program sing-box)
  set(archive "${name}.tar.gz")
  set(pack czf "${archive}")
endif()
set(stage "${OUT_DIR}/test-engine-stage")
file(REMOVE_RECURSE "${stage}")
file(MAKE_DIRECTORY "${stage}/${name}")
file(COPY_FILE "${PROGRAM}" "${stage}/${name}/${program}")
file(CHMOD "${stage}/${name}/${program}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
     GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar ${pack} "${name}"
                WORKING_DIRECTORY "${stage}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "could not pack the test engine archive")
endif()
file(RENAME "${stage}/${archive}" "${OUT_DIR}/${archive}")
file(SHA256 "${OUT_DIR}/${archive}" archive_digest)
file(SHA256 "${stage}/${name}/${program}" program_digest)
file(WRITE "${OUT_DIR}/${DIGESTS}"
     "# test engine build: ${WHAT} packed as a release archive (tests only)\n"
     "${OS}/${ARCH} ${archive} ${archive_digest} ${program_digest}\n")
file(REMOVE_RECURSE "${stage}")
