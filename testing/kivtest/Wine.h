// Whether the test program runs under Wine: a native build never does. The
// Windows build's header of the same name (testing/win32/kivtest) asks
// Wine itself.
#ifndef KIVTEST_WINE_H
#define KIVTEST_WINE_H

namespace kivtest {

inline bool UnderWine() { return false; }

}  // namespace kivtest

#endif
