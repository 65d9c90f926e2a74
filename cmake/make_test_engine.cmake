# Packs the engine stand-in as a release archive of the pinned version and writes the test
# engine build's digests file beside it. Run with -DSTANDIN=... -DOUT_DIR=... -DARCH=...
set(name "sing-box-1.13.19-linux-${ARCH}")
set(stage "${OUT_DIR}/test-engine-stage")
file(REMOVE_RECURSE "${stage}")
file(MAKE_DIRECTORY "${stage}/${name}")
file(COPY_FILE "${STANDIN}" "${stage}/${name}/sing-box")
file(CHMOD "${stage}/${name}/sing-box" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
     GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar czf "${OUT_DIR}/${name}.tar.gz" "${name}"
                WORKING_DIRECTORY "${stage}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "could not pack the test engine archive")
endif()
file(SHA256 "${OUT_DIR}/${name}.tar.gz" archive_digest)
file(SHA256 "${stage}/${name}/sing-box" program_digest)
file(WRITE "${OUT_DIR}/test-engine-build.txt"
     "# test engine build: the stand-in packed as a release archive (tests only)\n"
     "linux/${ARCH} ${name}.tar.gz ${archive_digest} ${program_digest}\n")
file(REMOVE_RECURSE "${stage}")
