/*
 * Holds the browser side of the collection page as two compile-time strings, which
 * collection_page.cc hashes for the policy header and RenderCollectionPage copies between the
 * style and script tags. Both depend on the markup built there: the ids list, summary, status,
 * uploads, pick, mkcol and folder, the row classes dir and file, and the attributes data-base,
 * data-name, data-href and data-act. Renaming one of these on one side only breaks the link
 * without a compile error. In the script, control runs from a page event to a request, then to a
 * message, and last to a fresh copy of the table and summary.
 */
#pragma once
// The style and the script of the collection page, written into it as they
// are: the page loads nothing else, and its Content-Security-Policy allows
// exactly these two texts by their SHA-256 digests, so not one byte may
// change between the digest and the page.
//
// The page reads and works without the script: the listing, its links and
// the path above it are plain HTML. The script adds what needs requests
// other than GET: uploads (a picker and dropped files, each a PUT with its
// own progress bar, all at once), a new folder (MKCOL), renaming (MOVE with
// Overwrite: F, so that a rename never replaces what has the new name) and
// deleting (DELETE, after a confirmation). After each it reloads the
// listing from the server. A refused request shows its status and reason.
// The controls carry the class "js" and are hidden until the script runs.

#include <string_view>

namespace folvane {

// The line break right after the opening delimiter belongs to the string, so it is hashed and sent
// too. Colours are variables on :root, and the dark scheme redefines only those, so a new colour
// needs a value in both places. The rule that hides .js needs !important because #tools sets
// display:flex through an id, which would otherwise win. The slash after a folder's name is drawn
// here by ::after, while the row's text and data-name hold the bare name. The three grid columns
// of #uploads li fit the label, bar and note that upload() appends in that order.
inline constexpr std::string_view kCollectionPageStyle = R"css(
:root{color-scheme:light dark;--line:#d6d6d6;--head:#f2f2f2;--link:#0b57b0;--soft:#5c5c5c;--bad:#b3261e}
@media (prefers-color-scheme:dark){:root{--line:#3a3a3a;--head:#242424;--link:#8ab4f8;--soft:#a8a8a8;--bad:#f2b8b5}}
body{font:15px/1.45 system-ui,-apple-system,"Segoe UI",sans-serif;max-width:62em;margin:1.5em auto;padding:0 1em}
h1{font-size:1.25em;font-weight:600;overflow-wrap:anywhere}
a{color:var(--link);text-decoration:none}
a:hover,a:focus{text-decoration:underline}
table{border-collapse:collapse;width:100%}
th,td{text-align:left;padding:.35em .6em;border-bottom:1px solid var(--line);vertical-align:middle}
th{background:var(--head);font-weight:600}
td.name{overflow-wrap:anywhere}
tr.dir td.name a::after{content:"/"}
.size{text-align:right;white-space:nowrap}
td.time{white-space:nowrap;color:var(--soft)}
td.empty{color:var(--soft);font-style:italic}
td.act{white-space:nowrap;text-align:right}
#summary{color:var(--soft)}
html:not(.scripted) .js{display:none!important}
#tools{display:flex;flex-wrap:wrap;gap:.6em 2em;align-items:center;padding:.7em .9em;margin:0 0 .6em;border:1px dashed var(--line);border-radius:6px}
#tools form{display:flex;gap:.4em}
#tools .hint{color:var(--soft);margin-left:.4em}
button,input{font:inherit}
#status{min-height:1.45em;margin:.4em 0}
#status.failed,#uploads .failed{color:var(--bad);font-weight:600}
#uploads{list-style:none;padding:0;margin:0 0 1em}
#uploads li{display:grid;grid-template-columns:minmax(6em,1fr) 16em 9em;gap:.8em;align-items:center;padding:.15em 0}
#uploads .file{overflow-wrap:anywhere}
#uploads progress{width:100%}
#uploads .note{text-align:right}
body.dropping{outline:3px dashed var(--link);outline-offset:8px}
)css";

// The script looks up its elements as it runs, so it must stay after them at the end of the body.
// request() never rejects on a network error but resolves with null, which succeeded() and
// reason() both accept. memberUrl() encodes a name as one path segment: with base "/dav/", the
// folder "a b#1" gives "/dav/a%20b%231/". refresh() swaps only the table and the summary, so
// messages and upload rows survive it. The picker's files are copied before its value is cleared,
// since clearing empties the live list. Cancelling dragover is what lets a drop happen. Progress
// of 512 out of 2048 bytes shows "25 %"; a zero total is skipped to avoid dividing by it.
inline constexpr std::string_view kCollectionPageScript = R"js(
(function () {
  'use strict';
  var doc = document;
  doc.documentElement.classList.add('scripted');
  // The collection's path, percent-encoded and ending in "/": every request
  // goes to it or to a member, whatever the address bar says.
  var base = doc.body.dataset.base;
  var statusLine = doc.getElementById('status');
  var uploads = doc.getElementById('uploads');

  function show(text, failed) {
    statusLine.textContent = text;
    statusLine.className = failed ? 'failed' : '';
  }

  // The status and reason of a reply; a server that sends no reason
  // phrase (HTTP/2) still names it in the body of a refusal.
  function reason(xhr) {
    if (!xhr) return 'no reply from the server';
    var text = xhr.statusText;
    if (!text && xhr.responseText.length < 80) text = xhr.responseText.trim();
    return xhr.status + (text ? ' ' + text : '');
  }

  function succeeded(xhr) {
    return xhr !== null && xhr.status >= 200 && xhr.status < 300;
  }

  // Resolves with the finished request, or null when no reply came.
  function request(method, url, headers, body, progress) {
    return new Promise(function (resolve) {
      var xhr = new XMLHttpRequest();
      xhr.open(method, url);
      Object.keys(headers || {}).forEach(function (name) {
        xhr.setRequestHeader(name, headers[name]);
      });
      if (progress) xhr.upload.onprogress = progress;
      xhr.onload = function () { resolve(xhr); };
      xhr.onerror = xhr.onabort = function () { resolve(null); };
      xhr.send(body === undefined ? null : body);
    });
  }

  function memberUrl(name, folder) {
    return base + encodeURIComponent(name) + (folder ? '/' : '');
  }

  function nameProblem(name) {
    if (name === '' || name === '.' || name === '..') {
      return 'That is not a name.';
    }
    if (name.indexOf('/') >= 0) return 'A name cannot hold "/".';
    return '';
  }

  function exists(name) {
    var rows = doc.querySelectorAll('#list tbody tr[data-name]');
    return Array.prototype.some.call(rows, function (row) {
      return row.dataset.name === name;
    });
  }

  // Takes the listing afresh from the server, in place of the one shown.
  function refresh() {
    return request('GET', base).then(function (xhr) {
      if (!xhr || xhr.status !== 200) {
        show('Reloading the list failed: ' + reason(xhr), true);
        return;
      }
      var fresh = new DOMParser().parseFromString(xhr.responseText,
                                                  'text/html');
      ['list', 'summary'].forEach(function (id) {
        var now = doc.getElementById(id), next = fresh.getElementById(id);
        if (now && next) now.replaceWith(doc.adoptNode(next));
      });
    });
  }

  function upload(files) {
    var started = [];
    Array.prototype.forEach.call(files, function (file) {
      if (exists(file.name) && !confirm('Replace ' + file.name + '?')) return;
      var item = doc.createElement('li');
      var label = doc.createElement('span');
      var bar = doc.createElement('progress');
      var note = doc.createElement('span');
      label.className = 'file';
      label.textContent = file.name;
      note.className = 'note';
      note.textContent = 'waiting';
      bar.max = 1;
      bar.value = 0;
      item.append(label, bar, note);
      uploads.append(item);
      started.push(request('PUT', memberUrl(file.name, false), {}, file,
                           function (e) {
        if (!e.lengthComputable || e.total === 0) return;
        bar.value = e.loaded / e.total;
        note.textContent = Math.floor(100 * e.loaded / e.total) + ' %';
      }).then(function (xhr) {
        if (succeeded(xhr)) {
          bar.value = 1;
          note.textContent = 'done';
          item.className = 'done';
        } else {
          note.textContent = reason(xhr);
          item.className = 'failed';
          show('Uploading ' + file.name + ' failed: ' + reason(xhr), true);
        }
        return refresh();
      }));
    });
    return Promise.all(started);
  }

  function makeFolder(name) {
    var problem = nameProblem(name);
    if (problem) return show(problem, true);
    request('MKCOL', memberUrl(name, true)).then(function (xhr) {
      if (succeeded(xhr)) {
        show('Made the folder ' + name + '.');
        doc.getElementById('folder').value = '';
      } else {
        show('Making the folder ' + name + ' failed: ' + reason(xhr), true);
      }
      return refresh();
    });
  }

  function rename(row) {
    var name = row.dataset.name, folder = row.classList.contains('dir');
    var to = prompt('New name for ' + name, name);
    if (to === null || to === name) return;
    var problem = nameProblem(to);
    if (problem) return show(problem, true);
    var destination = new URL(memberUrl(to, folder), location.href).href;
    request('MOVE', row.dataset.href,
            {'Destination': destination, 'Overwrite': 'F'}).then(function (xhr) {
      if (succeeded(xhr)) {
        show('Renamed ' + name + ' to ' + to + '.');
      } else {
        show('Renaming ' + name + ' failed: ' + reason(xhr), true);
      }
      return refresh();
    });
  }

  function remove(row) {
    var name = row.dataset.name, folder = row.classList.contains('dir');
    var question = folder ? 'Delete the folder ' + name + ' and all in it?'
                          : 'Delete ' + name + '?';
    if (!confirm(question)) return;
    request('DELETE', row.dataset.href).then(function (xhr) {
      if (succeeded(xhr)) {
        show('Deleted ' + name + '.');
      } else {
        show('Deleting ' + name + ' failed: ' + reason(xhr), true);
      }
      return refresh();
    });
  }

  var picker = doc.getElementById('pick');
  picker.addEventListener('change', function () {
    var files = Array.prototype.slice.call(picker.files);
    picker.value = '';
    upload(files);
  });

  doc.getElementById('mkcol').addEventListener('submit', function (e) {
    e.preventDefault();
    makeFolder(doc.getElementById('folder').value);
  });

  // The rows are replaced at each refresh, so their buttons are found
  // from the document.
  doc.addEventListener('click', function (e) {
    var button = e.target.closest('button[data-act]');
    if (!button) return;
    var row = button.closest('tr');
    if (button.dataset.act === 'rename') rename(row);
    if (button.dataset.act === 'delete') remove(row);
  });

  function carriesFiles(e) {
    return e.dataTransfer &&
           Array.prototype.indexOf.call(e.dataTransfer.types, 'Files') >= 0;
  }
  doc.addEventListener('dragover', function (e) {
    if (!carriesFiles(e)) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = 'copy';
    doc.body.classList.add('dropping');
  });
  doc.addEventListener('dragleave', function (e) {
    if (!e.relatedTarget) doc.body.classList.remove('dropping');
  });
  doc.addEventListener('drop', function (e) {
    doc.body.classList.remove('dropping');
    if (!carriesFiles(e)) return;
    e.preventDefault();
    upload(e.dataTransfer.files);
  });
})();
)js";

}  // namespace folvane
