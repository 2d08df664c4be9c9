#include <cstdio>

int main() {
  std::puts("v1.6.1");
  return 0;
}
