# Writes the bytes of INPUT as a C++ source file OUTPUT defining the resource section of an
# image: k718_resource_section (the bytes) and k718_resource_section_size, both exported with C
# names so that the image's instance handle finds them.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Sixteen bytes to a line keeps the generated file readable in a debugger.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n  " bytes "${bytes}")
file(WRITE ${OUTPUT}
     "// Generated from ${INPUT}; do not edit.\n"
     "#include <cstddef>\n"
     "extern \"C\" {\n"
     "__attribute__((visibility(\"default\"))) extern const unsigned char "
     "k718_resource_section[];\n"
     "__attribute__((visibility(\"default\"))) extern const std::size_t "
     "k718_resource_section_size;\n"
     "alignas(4) const unsigned char k718_resource_section[] = {\n  ${bytes}\n};\n"
     "const std::size_t k718_resource_section_size = ${size};\n"
     "}\n")
