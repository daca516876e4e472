#pragma once
// A numeric locale that writes "1.234,5" for 1234.5: installed as the
// process's global locale it shows whether a number's text follows it.
#include <locale>
#include <string>

namespace testsupport {

struct CommaPoint : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  std::string do_grouping() const override { return "\3"; }
};

}  // namespace testsupport
