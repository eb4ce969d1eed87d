# The check of the manifest key given to the build: a malformed key would build an updater that refuses every run.
# Empty is allowed (such a build starts and refuses every run on purpose).
# name is the setting the key comes from, named in the message.
function(tarv_check_public_key key)
  set(_name TARV_PUBLIC_KEY)
  if(ARGC GREATER 1)
    set(_name "${ARGV1}")
  endif()
  if(key STREQUAL "")
    return()
  endif()
  string(LENGTH "${key}" _len)
  # 32 bytes in standard base64: 43 characters of the alphabet and one "=".
  if(NOT _len EQUAL 44 OR NOT key MATCHES "^[A-Za-z0-9+/]+=$")
    message(FATAL_ERROR "${_name} must be an Ed25519 public key: 44 characters of standard base64 "
                        "(43 of A-Z, a-z, 0-9, + and /, then =) that decode to 32 bytes; "
                        "the value given has ${_len} characters")
  endif()
endfunction()

# Every key of a list setting (TARV_SIGNING_KEYS, TARV_ROOT_KEYS) goes through the same check; an empty item would
# be a key that verifies nothing, so it is refused too.
function(tarv_check_key_list name)
  foreach(_key IN LISTS ${name})
    if(_key STREQUAL "")
      message(FATAL_ERROR "${name} holds an empty item: each item must be an Ed25519 public key "
                          "(44 characters of standard base64), the items separated by ';'; "
                          "the value given has 0 characters")
    endif()
    tarv_check_public_key("${_key}" "${name}")
  endforeach()
endfunction()
