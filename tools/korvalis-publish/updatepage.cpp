/*
 * Turns release values into the update page and refuses any value the updater would misread.
 * renderUpdatePage runs every check first: checkValue on each field, then the version, download
 * URL and client-file-name rules. Only then does it assemble the HTML, so a caller gets a whole
 * page or a PublishError. The title and heading text are HTML-escaped, while the META values go in
 * raw.
 */
#include "updatepage.h"

#include "publisherror.h"

#include <regex>
#include <string_view>

namespace korvalis::publish {

namespace {

void checkValue(std::string_view tag, const std::string& value, bool required) {
  if (required && value.empty()) throw PublishError(std::string(tag) + " must not be empty");
  if (value.find('"') != std::string::npos)
    throw PublishError(std::string(tag) + " holds a double quote, which the updater cannot read: " + value);
  // The explicit length 3 puts the NUL byte in the set; a plain literal would stop at the NUL.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    throw PublishError(std::string(tag) + " holds a line break, which the updater cannot read");
  // Counted in bytes: 254 bytes pass, 255 are refused.
  if (value.size() > kMaxMetaValue)
    throw PublishError(std::string(tag) + " is longer than " + std::to_string(kMaxMetaValue) +
                       " bytes, which the updater cannot read whole");
}

std::string escapeHtml(const std::string& text) {
  std::string out;
  // Only &, < and > are replaced: the escaped text goes into element content, never into an
  // attribute.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string metaLine(std::string_view tag, const std::string& value) {
  // The updater reads the raw characters between the quotes: no escaping here.
  return "<META NAME=\"" + std::string(tag) + "\" CONTENT=\"" + value + "\">\n";
}

}  // namespace

bool isDottedVersion(const std::string& version) {
  // Each part is 1 to 9 digits, so it stays below 2^31; 1.2.3 matches, while 1..2, .1, 1. and v1
  // do not.
  static const std::regex dotted("[0-9]{1,9}(\\.[0-9]{1,9})*");
  return std::regex_match(version, dotted);
}

std::string renderUpdatePage(const UpdatePage& page) {
  checkValue("mxProduct", page.product, true);
  checkValue("mxVersion", page.version, true);
  checkValue("mxDownload", page.download, true);
  checkValue("mxClientSideName", page.clientFileName, true);
  checkValue("mxRunParameters", page.runParameters, false);
  if (!isDottedVersion(page.version))
    throw PublishError("the version must be dotted numbers such as 1.2.3, not " + page.version);
  static const std::regex url("https?://[^\\s/]+/\\S*", std::regex::icase);
  if (!std::regex_match(page.download, url))
    throw PublishError("the download address must be an absolute http:// or https:// URL, not " + page.download);
  const std::string& name = page.clientFileName;
  // The updater saves the package under this name in its own folder.
  if (name == "." || name == ".." || name.find_first_of("/\\:") != std::string::npos)
    throw PublishError("the client-side file name must be a bare file name, not " + name);

  std::string html =
      "<!DOCTYPE html>\n"
      "<html>\n"
      "<head>\n"
      "<meta charset=\"utf-8\">\n"
      "<title>" + escapeHtml(page.product) + " " + escapeHtml(page.version) + "</title>\n";
  html += metaLine("mxProduct", page.product);
  html += metaLine("mxVersion", page.version);
  html += metaLine("mxDownload", page.download);
  html += metaLine("mxClientSideName", page.clientFileName);
  html += metaLine("mxRunParameters", page.runParameters);
  html +=
      "</head>\n"
      "<body>\n"
      "<h1>" + escapeHtml(page.product) + " " + escapeHtml(page.version) + "</h1>\n"
      "<p>The newest client package.</p>\n"
      "</body>\n"
      "</html>\n";
  return html;
}

}  // namespace korvalis::publish
