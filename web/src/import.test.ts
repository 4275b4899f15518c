import { expect, test } from "vitest";
import { isVideoFile, isVideoLink } from "./import";

test.each([
  ["https://abc", false],
  ["https://abcd", true],
  ["  https://youtu.be/x1  ", true],
  ["HTTPS://YOUTU.BE/X", true],
  ["http://a b c d", false],
  ["ftp://example.com", false],
  ["https:/example.com", false],
  ["see https://example.com", false],
])("isVideoLink(%j) = %s", (text, link) => expect(isVideoLink(text)).toBe(link));

test.each([
  ["/v/talk.MOV", true],
  ["/v/clip.m4v", true],
  ["/v/a.b.webm", true],
  ["/v/notes.txt", false],
  ["/v/mp4", false],
  ["/v.mp4/readme", false],
])("isVideoFile(%j) = %s", (path, video) => expect(isVideoFile(path)).toBe(video));
