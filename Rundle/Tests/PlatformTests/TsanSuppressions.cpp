// umockdev's ioctl emulation (its worker thread, GLib underneath) is not built with
// ThreadSanitizer; its internal hand-offs show up as races in every test that uses a testbed.
// These suppressions cover only those libraries; ours stay checked.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libumockdev.so.0\n"
         "race:libglib-2.0.so.0\n"
         "race:libgobject-2.0.so.0\n"
         "race:libgio-2.0.so.0\n";
}
