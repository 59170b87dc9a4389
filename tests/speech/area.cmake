# The dependency smoke test calls ONNX Runtime itself (the program opens it
# on first use).
target_link_libraries(test_${area} PRIVATE "${TALLOWMERE_ORT_LIB}")
