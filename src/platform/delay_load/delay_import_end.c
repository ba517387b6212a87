/* The all-zero descriptor that ends the delay-import table. dlltool's
   import libraries put one descriptor each into .text$2 and the linker
   sorts .text$ sections by name, so this one lands right after the last of
   them; tools/mark_delay_imports.py checks that and counts it in the
   table's size. Readers walk the table to this entry. */
__attribute__((section(".text$2z"), aligned(4), used))
const unsigned int qrv_delay_import_end[8] = {0};
