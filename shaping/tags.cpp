// Tag list of a section: source kind, project and file name.
#include "shaping/tags.h"

#include <utility>

namespace shaping {

std::vector<std::string> buildTags(std::string_view filename, std::string_view source, std::string_view project) {
  std::vector<std::string> tags;
  tags.reserve(3);
  tags.push_back("source:" + std::string(source));
  if (!project.empty() && project != "unknown") tags.push_back("project:" + std::string(project));
  if (filename != "MEMORY" && filename != "CLAUDE") {
    std::string name(filename);
    for (char& c : name) {
      if (c == '-' || c == '_') c = ' ';
    }
    tags.push_back(std::move(name));
  }
  return tags;
}

}  // namespace shaping
