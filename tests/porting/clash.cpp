// A device library that happens to export a name the tool exports too.
extern "C" {
extern int usage;
int usage = 1;
}
