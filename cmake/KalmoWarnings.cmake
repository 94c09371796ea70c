# One place for the warning set of every target of ours.
function(kalmo_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4)
    if(KALMO_WERROR)
      target_compile_options(${target} PRIVATE /WX)
    endif()
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                           -Wsign-conversion -Wcast-align -Wformat=2 -Wundef)
    if(KALMO_WERROR)
      target_compile_options(${target} PRIVATE -Werror)
    endif()
    if(MINGW AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      # GCC 12's -Wrestrict misfires inside libstdc++'s string concatenation at
      # -O3 (GCC bug 105329); nothing of ours is concerned.
      target_compile_options(${target} PRIVATE -Wno-restrict)
    endif()
  endif()
endfunction()
