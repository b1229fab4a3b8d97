/*
 * Holds the service's one HTML page as a single string built on first use. The page's script sends
 * the three checkbox states and the trimmed input text as a JSON object to POST "/convert". When
 * the reply has status 200 and parses, it shows response.Text and puts response.Code in the
 * missing count if Code is zero or more. Otherwise it raises an alert carrying the status or Code,
 * and leaves both text boxes as they were. The Copy button selects the output box and copies it
 * through the browser's copy command.
 */
#include "service/index_page.h"

namespace furigana {
namespace {

// Written in pieces for reading; each piece ends where the page has a single
// space, so the served text stays one line. A finished request whose status is
// 0 got no answer at all (refused or dropped connection); any other status but
// 200 is a refusal or a server failure, and neither touches the boxes.
constexpr const char* kPage =
    R"page(<!DOCTYPE html> <html> <head> <meta charset="utf-8"> <title>Zuvky Service</title> )page"
    R"page(<style> * { box-sizing: border-box; } .button { float: right; } )page"
    R"page(.column { float: left; width: 50%; padding: 10px; } )page"
    R"page(.row:after { content: ""; display: table; clear: both; } )page"
    R"page(@media screen and (max-width: 600px) { .column { width: 100%; } } )page"
    R"page(textarea { min-height: 300px; width: 100%; } </style> )page"
    R"page(<script> function send() { var input = document.getElementById("input"); )page"
    R"page(var prefix = document.getElementById("prefix"); var postfix = document.getElementById("postfix"); )page"
    R"page(var lyric = document.getElementById("lyric"); var output = document.getElementById("output"); )page"
    R"page(var count = document.getElementById("count"); )page"
    R"page(var data = JSON.stringify({ "Prefix": prefix.checked, "Postfix": postfix.checked, )page"
    R"page("Lyric": lyric.checked, "Text": input.value.trim() }); )page"
    R"page(var xhr = new XMLHttpRequest(); xhr.open("POST", "/convert", true); )page"
    R"page(xhr.setRequestHeader("Content-Type", "application/json;charset=UTF-8"); )page"
    R"page(xhr.onreadystatechange = function () { if (xhr.readyState !== XMLHttpRequest.DONE) { return; } )page"
    R"page(if (xhr.status !== 200) { alert("Error: " + (xhr.status || "no answer from the server")); return; } )page"
    R"page(try { var response = JSON.parse(xhr.responseText); )page"
    R"page(if (response.Code >= 0) { output.value = response.Text; count.textContent = response.Code; } )page"
    R"page(else { alert("Error: " + response.Code); } } )page"
    R"page(catch (e) { alert("Invalid response from server"); } }; xhr.send(data); } )page"
    R"page(function copy() { var output = document.getElementById("output"); output.select(); )page"
    R"page(document.execCommand("copy"); } </script> </head> )page"
    R"page(<body> <h1>Zuvky Service</h1> <hr> <div class="row"> )page"
    R"page(<div class="column"> <textarea id="input" placeholder="Input text here..."></textarea> )page"
    R"page(<p>Prefix <input type="checkbox" id="prefix" checked> )page"
    R"page(Postfix <input type="checkbox" id="postfix" checked> )page"
    R"page(Lyric <input type="checkbox" id="lyric" checked> )page"
    R"page(<button class="button" onclick="send()">Send</button></p> </div> )page"
    R"page(<div class="column"> <textarea id="output" placeholder="Output text here!" readonly></textarea> )page"
    R"page(<p>Missing Count: <span id="count">N/A</span> )page"
    R"page(<button class="button" onclick="copy()">Copy</button></p> </div> </div> </body> </html>)page";

}  // namespace

const std::string& IndexPage() {
  // A function-local static is built from the literal on the first call; C++11 makes that
  // initialization thread-safe. Each later call returns the same object, so a returned reference
  // stays valid until the program ends.
  static const std::string page(kPage);
  return page;
}

}  // namespace furigana
