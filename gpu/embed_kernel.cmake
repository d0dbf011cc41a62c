# Writes the kernel program text into a C++ source as one text constant.
file(READ "${INPUT}" text)
set(delimiter "kestrel_kernel")
file(WRITE "${OUTPUT}"
  "// Generated from gpu/kernel/kestrel.cl by gpu/embed_kernel.cmake.\n"
  "#include \"gpu/gpu.h\"\n"
  "const char kernel_program_text[] = R\"${delimiter}(${text})${delimiter}\";\n")
