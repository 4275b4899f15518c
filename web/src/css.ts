// Text from outside (font family names from user files, file URLs) goes into CSS only as a
// quoted string, so it can never close the string and add declarations or rules.
export function cssString(text: string): string {
  const escaped = text.replace(/[\\"\r\n\f]/g, (c) => {
    switch (c) {
      case "\\":
        return "\\\\";
      case '"':
        return '\\"';
      case "\n":
        return "\\a ";
      case "\r":
        return "\\d ";
      default:
        return "\\c ";
    }
  });
  return `"${escaped}"`;
}
