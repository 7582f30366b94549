// Stands in for a service's UI program: writes its arguments, one per line,
// to the file named by its first argument (through a temporary name, so a
// reader never sees a part).
#include <filesystem>
#include <fstream>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string target = argv[1];
  {
    std::ofstream out(target + ".part", std::ios::binary);
    for (int i = 0; i < argc; ++i) out << argv[i] << '\n';
  }
  std::filesystem::rename(target + ".part", target);
  return 0;
}
