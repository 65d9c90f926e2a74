# Packs an engine program (the stand-in, or the real engine built from its module) as a
# release archive of the pinned version and writes a test engine build's digests file for it
# in the same folder. Run with -DPROGRAM=... -DOUT_DIR=... -DARCH=... [-DDIGESTS=file name]
# [-DWHAT=words for the file's comment].
if(NOT DIGESTS)
  set(DIGESTS test-engine-build.txt)
endif()
if(NOT WHAT)
  set(WHAT "the stand-in")
endif()
set(name "sing-box-1.13.19-linux-${ARCH}")
set(stage "${OUT_DIR}/test-engine-stage")
file(REMOVE_RECURSE "${stage}")
file(MAKE_DIRECTORY "${stage}/${name}")
file(COPY_FILE "${PROGRAM}" "${stage}/${name}/sing-box")
file(CHMOD "${stage}/${name}/sing-box" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
     GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar czf "${OUT_DIR}/${name}.tar.gz" "${name}"
                WORKING_DIRECTORY "${stage}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "could not pack the test engine archive")
endif()
file(SHA256 "${OUT_DIR}/${name}.tar.gz" archive_digest)
file(SHA256 "${stage}/${name}/sing-box" program_digest)
file(WRITE "${OUT_DIR}/${DIGESTS}"
     "# test engine build: ${WHAT} packed as a release archive (tests only)\n"
     "linux/${ARCH} ${name}.tar.gz ${archive_digest} ${program_digest}\n")
file(REMOVE_RECURSE "${stage}")
