# Resources of a Win32 application on the simulated machine.
#
# k718_add_resources(<target> <file.rc> [DEPENDS <file>...])
#
# Compiles the .rc with windres into a .res (the 32-bit resource file format), running the
# host C preprocessor with RC_INVOKED over the stand-in's include folder, and embeds the .res
# bytes in the target as two exported C symbols, which the dialog manager finds through the
# application's instance handle. For an executable the symbols are exported from the
# executable itself. DEPENDS names files the .rc pulls in by name (icons), so that editing one
# rebuilds the .res; the headers it includes are tracked by the preprocessor.
if(NOT K718_WINDRES)
  find_program(K718_WINDRES NAMES i686-w64-mingw32-windres x86_64-w64-mingw32-windres REQUIRED)
endif()
find_program(K718_HOST_CPP NAMES cpp REQUIRED)

function(k718_add_resources target rc_file)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "DEPENDS")
  get_filename_component(rc_path ${rc_file} ABSOLUTE)
  get_filename_component(rc_dir ${rc_path} DIRECTORY)
  get_filename_component(rc_name ${rc_path} NAME_WE)
  # The function is called from other folders: its own files are found from where it is.
  get_filename_component(include_dir
                         ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../platform/win32/include ABSOLUTE)
  set(embed_script ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/embed_bytes.cmake)
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources)
  set(res_file ${out_dir}/${rc_name}.res)
  set(dep_file ${out_dir}/${rc_name}.res.d)
  set(cpp_file ${out_dir}/${rc_name}_res.cpp)
  file(MAKE_DIRECTORY ${out_dir})

  # windres runs the preprocessor command as given, so it gets the resource compiler's define
  # and the language itself; -I reaches both the preprocessor and the search for icon files.
  add_custom_command(
    OUTPUT ${res_file}
    COMMAND ${K718_WINDRES} --preprocessor=${K718_HOST_CPP} --preprocessor-arg=-xc
            --preprocessor-arg=-DRC_INVOKED --preprocessor-arg=-MD
            --preprocessor-arg=-MF${dep_file} --preprocessor-arg=-MT${res_file}
            -I${include_dir} -I${rc_dir} -O res -i ${rc_path} -o ${res_file}
    WORKING_DIRECTORY ${rc_dir}
    DEPENDS ${rc_path} ${arg_DEPENDS}
    DEPFILE ${dep_file}
    COMMENT "Compiling resources ${rc_name}.rc"
    VERBATIM)
  add_custom_command(
    OUTPUT ${cpp_file}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${res_file} -DOUTPUT=${cpp_file} -P ${embed_script}
    DEPENDS ${res_file} ${embed_script}
    COMMENT "Embedding resources ${rc_name}.res"
    VERBATIM)
  target_sources(${target} PRIVATE ${cpp_file})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
  endif()
endfunction()
