#include <cstdio>

int main() {
  std::puts("quorridge 1.0.0");
  return 0;
}
