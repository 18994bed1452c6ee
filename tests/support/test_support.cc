// Shared helpers for the tests live beside this file.
namespace brimvale::testing {
int support_library_anchor = 0;
}
