# Generates lite C++ code for the schemas under connections/jni/ at build time.
# orlith_add_proto(<name> <component>) compiles connections/jni/<name>.proto
# into the object library orlith_<component>; the generated header is included as "connections/jni/<name>.pb.h".
set(ORLITH_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${ORLITH_GENERATED_DIR}/connections/jni)

function(orlith_add_proto name component)
  set(src ${PROJECT_SOURCE_DIR}/connections/jni/${name}.proto)
  set(out ${ORLITH_GENERATED_DIR}/connections/jni)
  add_custom_command(
    OUTPUT ${out}/${name}.pb.cc ${out}/${name}.pb.h
    COMMAND protobuf::protoc
      --proto_path=${PROJECT_SOURCE_DIR}
      --cpp_out=${ORLITH_GENERATED_DIR}
      ${src}
    DEPENDS ${src} protobuf::protoc
    COMMENT "Generating C++ for ${name}.proto"
    VERBATIM)
  target_sources(orlith_${component} PRIVATE ${out}/${name}.pb.cc ${out}/${name}.pb.h)
  # Generated code is not ours to keep warning-free.
  set_source_files_properties(${out}/${name}.pb.cc PROPERTIES COMPILE_OPTIONS "-w")
endfunction()
