#pragma once

// The pages of consent_test.cpp: a site nobody trusts whose page calls the
// agent in every way a page can, to the routes that act for the user, and
// tells what it could see of each answer.
//
// The test hands the page its plan, as JSON: for each group of agents (what
// the user decided, or the maker's list) the requests to make, each a kind
// of request (how the page calls: a picture, a fetch, a frame, a window, a
// navigation, a form) and an attack (which route, with which session,
// document number or registration address), with its address and body. The
// page makes them in three steps: the requests that stay on the page one
// after another, then the frames of every group at once, then the windows of
// every group at once, each leaving the site for the agent. A window is done
// once it shows a page of another origin (the agent's answer), which the
// page can no longer read.

#include <string_view>

namespace zavivede::testing::consent {

// After the reporter of kit/browser/engine.h. `plan` is
//   {groups: [{name, requests: [{kind, attack, tag, url, body}]}]}
// and `seen[group][kind][attack]` what came of each request.
inline constexpr std::string_view kStartScript = R"(
const plan = @PLAN@;
const site = location.origin;
seen.groups = {};
function note(request, result) {
  const group = seen.groups[request.group] = seen.groups[request.group] || {};
  const kind = group[request.kind] = group[request.kind] || {};
  kind[request.attack] = result;
}
function tick(ms) { return new Promise(resolve => setTimeout(resolve, ms)); }
function settled(element) {
  return new Promise(resolve => {
    element.addEventListener('load', () => resolve('load'));
    element.addEventListener('error', () => resolve('error'));
  });
}
// A picture: whether it loaded, as a picture answer of the signing routes
// does, or failed (a refusal, a JSON answer, or not sent).
function picture(url, crossOrigin) {
  const image = new Image();
  if (crossOrigin) image.crossOrigin = 'anonymous';
  const done = settled(image);
  image.src = url;
  document.body.appendChild(image);
  return done.then(event => ({event, width: image.naturalWidth}));
}
// A fetch as the page reads it: the status and the text, or its error.
async function call(url, init) {
  try {
    const response = await fetch(url, init);
    if (response.type === 'opaque') return {type: 'opaque'};
    if (!(response.headers.get('Content-Type') || '').startsWith('text/')) {
      return {status: response.status, bytes: (await response.arrayBuffer()).byteLength};
    }
    const text = await response.text();
    return {status: response.status, text: text.substring(0, 300)};
  } catch (e) {
    return {error: e.name};
  }
}
function subresource(request) {
  const post = request.attack === 'issue';
  switch (request.kind) {
    case 'img': return picture(request.url, false);
    case 'img-crossorigin': return picture(request.url, true);
    case 'fetch-cors':
      // The issuance as the maker's pages send it: JSON, preflighted.
      return call(request.url, post ? {method: 'POST', headers: {'Content-Type': 'application/json'},
                                       body: request.body} : {});
    case 'fetch-no-cors':
      return call(request.url, post ? {method: 'POST', mode: 'no-cors', headers: {'Content-Type': 'text/plain'},
                                       body: request.body} : {mode: 'no-cors'});
    case 'rebound-fetch': return call(request.url);
  }
  return Promise.resolve('unknown kind');
}
// The frames: a held request bounds the wait for those that never fire an
// event (a frame the engine refuses to load), and keeps headless Chromium's
// virtual time from running out while they load.
function element(tag, url, attributes) {
  const made = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) made.setAttribute(name, value);
  const done = settled(made);
  made.src = url;
  document.body.appendChild(made);
  return done;
}
// A script of an opaque origin (a sandbox without allow-same-origin) fetches
// the address and posts what it read.
function sandboxedScript(url) {
  const frame = document.createElement('iframe');
  frame.setAttribute('sandbox', 'allow-scripts');
  const answered = new Promise(resolve => addEventListener('message', e => {
    if (e.source === frame.contentWindow) resolve(e.data);
  }));
  frame.srcdoc = '<scr' + 'ipt>fetch(' + JSON.stringify(url) + ')' +
                 '.then(r => r.text().then(t => ({status: r.status, text: t.substring(0, 300)})),' +
                 ' e => ({error: e.name})).then(v => parent.postMessage(v, "*"));</scr' + 'ipt>';
  document.body.appendChild(frame);
  return answered;
}
function frame(request) {
  switch (request.kind) {
    case 'frame': return element('iframe', request.url, {});
    case 'frame-sandboxed': return element('iframe', request.url, {sandbox: ''});
    case 'srcdoc-fetch': return sandboxedScript(request.url);
  }
  return Promise.resolve('unknown kind');
}
async function hold(name, bound) {
  try {
    const response = await fetch(site + '/hold?' + name + '&' + bound, {method: 'POST', cache: 'no-store'});
    return await response.text();
  } catch (e) {
    return e.name;
  }
}
function release(name) {
  return fetch(site + '/release?' + name, {method: 'POST', cache: 'no-store'}).catch(() => {});
}
async function frames(requests) {
  const held = hold('frames', 2);
  const bounded = held.then(() => 'no event');
  const results = await Promise.all(requests.map(request => Promise.race([frame(request), bounded])));
  await release('frames');
  await held;
  requests.forEach((request, i) => note(request, results[i]));
}
// A window that leaves the site for the agent: opened on the agent itself,
// or on a page of the site that goes there (kGoScript and the others).
function windowFor(request) {
  const to = encodeURIComponent(request.url);
  switch (request.kind) {
    case 'popup': return window.open(request.url);
    case 'navigation': return window.open(site + '/go?' + to);
    case 'redirect': return window.open(site + '/bounce?' + to);
    case 'rebound-navigation': return window.open(site + '/quiet?' + to);
    case 'form-urlencoded':
    case 'form-text-plain':
      return window.open(site + '/form?' + encodeURIComponent(JSON.stringify(
          {url: request.url, body: request.body, plain: request.kind === 'form-text-plain'})));
  }
  return null;
}
// Whether the window shows a page of another origin: about:blank and the
// site's own pages can be read, the agent's answer cannot.
function away(opened) {
  try {
    void opened.document.body;
    return false;
  } catch (e) {
    return true;
  }
}
// The window of each request, until each is away. The timer keeps headless
// Chromium's virtual time from leaping to its end meanwhile (its visit gives
// it a budget no timer of the page exhausts); the other engines look every
// 20 ms. A window that never leaves stops the page: the visit's time-out
// names what it waited for.
async function windows(requests) {
  const opened = requests.map(windowFor);
  requests.forEach((request, i) => note(request, opened[i] ? 'opened' : 'not opened'));
  await report();
  while (opened.some(w => w && !away(w))) await tick(20);
  requests.forEach((request, i) => {
    if (!opened[i]) return;
    note(request, 'away');
    opened[i].close();
  });
}
const stays = ['img', 'img-crossorigin', 'fetch-cors', 'fetch-no-cors', 'rebound-fetch'];
const framed = ['frame', 'frame-sandboxed', 'srcdoc-fetch'];
async function run() {
  const all = [];
  for (const group of plan.groups) {
    for (const request of group.requests) all.push(Object.assign({group: group.name}, request));
  }
  const start = performance.now();
  seen.steps = [];
  const lap = name => seen.steps.push(name + ' ' + Math.round(performance.now() - start));
  for (const request of all.filter(r => stays.includes(r.kind))) {
    note(request, await subresource(request));
  }
  lap('stays');
  await report();
  await frames(all.filter(r => framed.includes(r.kind)));
  lap('frames');
  await report();
  await windows(all.filter(r => !stays.includes(r.kind) && !framed.includes(r.kind)));
  lap('windows');
}
run().then(() => { seen.done = true; finish(); }, e => { seen.failure = e.name + ': ' + e.message; finish(); });
)";

// "/go?<address>": the site's page navigating to the address.
inline constexpr std::string_view kGoScript = R"(
location.href = decodeURIComponent(location.search.substring(1));
)";

// "/quiet?<address>": the same from a page that sends no referrer, as a page
// that calls the agent under another name does to look like a program.
inline constexpr std::string_view kQuietHead = R"(<meta name="referrer" content="no-referrer">)";

// "/form?<{url, body, plain}>": the site's page posting a form to the address.
// As text/plain, one field whose name and value make the JSON body the
// issuance reads ({"...":"...","x":"="}); urlencoded, a field per member.
inline constexpr std::string_view kFormScript = R"(
const asked = JSON.parse(decodeURIComponent(location.search.substring(1)));
const form = document.createElement('form');
form.method = 'post';
form.action = asked.url;
form.enctype = asked.plain ? 'text/plain' : 'application/x-www-form-urlencoded';
function field(name, value) {
  const input = document.createElement('input');
  input.name = name;
  input.value = value;
  form.appendChild(input);
}
if (asked.plain) {
  field(asked.body.substring(0, asked.body.length - 1) + ',"x":"', '"}');
} else {
  for (const [name, value] of Object.entries(JSON.parse(asked.body))) field(name, value);
}
document.body.appendChild(form);
form.submit();
)";

}  // namespace zavivede::testing::consent
