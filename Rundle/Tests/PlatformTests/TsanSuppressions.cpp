// umockdev's ioctl emulation (its worker thread, GLib underneath) is not built with
// ThreadSanitizer; its internal hand-offs show up as races in every test that uses a testbed.
// Its preload library maps every path through one buffer under its own lock, which TSan does not
// see when two threads read sysfs at once. These suppressions cover only those libraries; ours
// stay checked.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libumockdev.so.0\n"
         "race:libumockdev-preload.so.0\n"
         "race:libglib-2.0.so.0\n"
         "race:libgobject-2.0.so.0\n"
         "race:libgio-2.0.so.0\n";
}
