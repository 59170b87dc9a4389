// Built into every program of a sanitizer build (the program, the tests and
// the helper programs they start), so that a run by hand reports exactly what
// a run under ctest does. Suppressions given in the environment still apply.
//
// Only leaks inside outside libraries are suppressed, each for a reason we
// cannot fix from our side; a leak of our own always fails.
extern "C" __attribute__((used, visibility("default"))) const char* __lsan_default_suppressions() {
  return
      // fontconfig keeps the patterns of its font matching caches (through
      // pango and GTK text layout) until the process ends.
      "leak:libfontconfig.so\n"
      // WebKit's JavaScript engine leaves per-process data at exit.
      "leak:libjavascriptcoregtk-4.1.so\n"
      // ONNX Runtime leaves one small allocation of its environment behind;
      // the library carries no symbols, so only its name can be matched.
      "leak:libonnxruntime.so\n"
      // whisper.cpp: a model file that fails to load leaves the ggml context
      // of its tensors behind; the failed init returns no handle we could
      // free. (ggml is built without frame pointers, so the allocation is all
      // the stack shows. A whisper context we forgot to free would still be
      // reported: that context is allocated by whisper itself, not ggml_init.)
      "leak:ggml_init\n";
}
