# Windows-only parts of the build: the application manifest resource of the tarv-update executables.
enable_language(RC)
set(TARV_MANIFEST_RC ${CMAKE_SOURCE_DIR}/src/main/tarv-update.rc)
# The manifest is an input of the resource script.
set_source_files_properties(${TARV_MANIFEST_RC} PROPERTIES OBJECT_DEPENDS ${CMAKE_SOURCE_DIR}/src/main/tarv-update.manifest)

# Every build of the updater carries the manifest, also those defined later for the tests.
function(tarv_embed_manifest)
  foreach(target tarv-update tarv-update-testkey tarv-update-testkey-next)
    if(TARGET ${target})
      target_sources(${target} PRIVATE ${TARV_MANIFEST_RC})
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tarv_embed_manifest)
