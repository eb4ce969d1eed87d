# The check of the manifest key given to the build: a malformed key would build an updater that refuses every run.
# Empty is allowed (such a build starts and refuses every run on purpose).
function(tarv_check_public_key key)
  if(key STREQUAL "")
    return()
  endif()
  string(LENGTH "${key}" _len)
  # 32 bytes in standard base64: 43 characters of the alphabet and one "=".
  if(NOT _len EQUAL 44 OR NOT key MATCHES "^[A-Za-z0-9+/]+=$")
    message(FATAL_ERROR "TARV_PUBLIC_KEY must be an Ed25519 public key: 44 characters of standard base64 "
                        "(43 of A-Z, a-z, 0-9, + and /, then =) that decode to 32 bytes; "
                        "the value given has ${_len} characters")
  endif()
endfunction()
