// Markdown sections as tolv-seed makes them (shaping/sections.cpp): a heading line is one to
// three "#", a space or tab, then text; a section is its heading and the trimmed lines under it
// up to the next heading line, kept when those are not empty; a file without any becomes one
// section named after the file. The stored content is the heading, an empty line, the lines.
//
//   sectionsOf(text, "CLAUDE.md")  // [{heading, content}]
//   memoryText(section)            // what tolv-seed remembers

const kHeading = /^#{1,3}[ \t\f\r]+(.*\S.*)$/;

export function sectionsOf(text, baseName) {
  const sections = [];
  let heading = null;
  let lines = [];
  const close = () => {
    const content = lines.join("\n").trim();
    if (heading !== null && content !== "") sections.push({ heading, content });
  };
  for (const line of text.split("\n")) {
    const match = kHeading.exec(line);
    if (match) {
      close();
      heading = match[1].trim();
      lines = [];
    } else {
      lines.push(line);
    }
  }
  close();
  if (sections.length === 0 && text.trim() !== "") sections.push({ heading: baseName.replace(/\.md$/, ""), content: text.trim() });
  return sections;
}

export function memoryText(section) {
  return `${section.heading}\n\n${section.content}`;
}
