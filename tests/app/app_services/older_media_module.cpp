// The audio module as an older build left it: the entry point of an earlier table.
extern "C" __attribute__((visibility("default"))) const void* corvelle_media_api_1() {
  static const int table[] = {0};
  return table;
}
