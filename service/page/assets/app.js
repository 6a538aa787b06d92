// The memory service's page: browse, search, select, read, write, change, forget, count, export
// and import. Every text that comes from a memory reaches the page through textContent or a text
// node; a memory's Markdown comes rendered by the service (GET /page/render/ID, cmark-gfm through
// a renderer of a fixed list of elements) and is checked once more against that list here before
// it is shown. The session cookie is HttpOnly; this script holds only the CSRF token.
'use strict';

const TYPES = ['architecture', 'convention', 'decision', 'bug', 'plan', 'research', 'observation'];
const PAGE_SIZE = 50;
// The list shows excerpts: each memory's content is fetched up to this many bytes.
const EXCERPT_BYTES = 600;
const UNDO_SECONDS = 6;
// A request body is at most 1 MiB: an import is sent in pieces below that.
const IMPORT_PIECE_BYTES = 900 * 1024;
const IMPORT_PIECE_LINES = 5000;
// "All matching" pages through the listing this many at a time (the most one answer holds).
const SELECT_PAGE = 1000;
// Changes of many memories go out this many at a time.
const PARALLEL = 4;
const PROJECT_ROWS = 50;
// The project filter's choice for the memories without a project (no project has this name:
// names hold no control character).
const NO_PROJECT = '\u0000none';
// A search pages down to its 1,000th match (the store's depth).
const SEARCH_DEPTH = 1000;

const state = {
  csrf: '',
  name: '',        // who signed in, as memories' "author" names them
  filters: { q: '', project: '', type: '', tag: '', author: '', sort: '', retired: '' },
  shownKey: null,  // the filters the list shows
  before: null,    // the cursor of the next page of the plain listing (with beforeUpdated, in updated order)
  beforeUpdated: null,
  offset: null,    // the next page of a search, once searches page (answer's next_offset)
  generation: 0,   // answers of older searches are dropped
  controller: null,
  held: false,     // the list still shows the last results while a word is typed
  pending: null,   // a forget waiting for its undo time: {ids, timer, heading}
  undo: null,      // what the toast's Undo does
  selection: new Map(),  // id -> {tags, heading}
  anchor: -1,      // the card clicked last, for shift-click
  focusAfterRoute: '',
  weeks: null,     // the overview's weeks, drawn again when the window changes size
  projects: [],
  projectRows: [], // the overview's projects with their latest time
  projectsAll: false,
  hash: '',        // the address shown, restored when leaving an unsaved edit is refused
  leaving: null,   // the address asked for while an unsaved edit waits
  authors: new Set(),
};

const $ = (id) => document.getElementById(id);

// --- DOM helpers: elements with text, never HTML.
function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs || {})) {
    if (value === null || value === undefined || value === false) continue;
    if (name === 'class') node.className = value;
    else if (name === 'text') node.textContent = value;
    else node.setAttribute(name, value === true ? '' : String(value));
  }
  for (const child of children) {
    if (child === null || child === undefined) continue;
    node.append(typeof child === 'string' ? document.createTextNode(child) : child);
  }
  return node;
}

function clear(node) {
  while (node.firstChild) node.removeChild(node.firstChild);
  return node;
}

const plural = (n, one, many) => n.toLocaleString() + ' ' + (n === 1 ? one : many);

// --- The server.
class SignedOut extends Error {}

async function api(method, path, body, extra) {
  const options = { method, credentials: 'same-origin', headers: {}, signal: extra && extra.signal };
  if (method !== 'GET' && method !== 'HEAD') options.headers['X-CSRF-Token'] = state.csrf;
  if (body !== undefined) {
    options.headers['Content-Type'] = extra && extra.type ? extra.type : 'application/json';
    options.body = typeof body === 'string' ? body : JSON.stringify(body);
  }
  if (extra && extra.keepalive) options.keepalive = true;
  const response = await fetch(path, options);
  let answer = null;
  try {
    answer = await response.json();
  } catch (e) {
    answer = { success: false, error: 'the service answered ' + response.status };
  }
  if (response.status === 401 && path !== '/page/session') {
    showSignIn('Your session ended: sign in again.');
    throw new SignedOut();
  }
  return { status: response.status, answer };
}

const rest = (method, path, body, extra) => api(method, '/page/api' + path, body, extra);

function query(params) {
  const search = new URLSearchParams();
  for (const [name, value] of Object.entries(params)) {
    if (value !== '' && value !== null && value !== undefined) search.append(name, value);
  }
  const text = search.toString();
  return text ? '?' + text : '';
}

// Runs `work` on each item, PARALLEL at a time; the answers in order.
async function eachLimited(items, work) {
  const results = new Array(items.length);
  let next = 0;
  const worker = async () => {
    while (next < items.length) {
      const i = next++;
      try {
        results[i] = await work(items[i]);
      } catch (e) {
        if (e instanceof SignedOut) throw e;
        results[i] = { status: 0, answer: { success: false, error: 'the service cannot be reached' } };
      }
    }
  };
  await Promise.all(Array.from({ length: Math.min(PARALLEL, items.length) }, worker));
  return results;
}

// --- Formatting.
function headingOf(content) {
  let line = content.split('\n', 1)[0].trim();
  const hashes = /^#{1,6}\s+/.exec(line);
  if (hashes) line = line.slice(hashes[0].length);
  return line || '(no heading line)';
}

function restOf(content) {
  const feed = content.indexOf('\n');
  return feed < 0 ? '' : content.slice(feed + 1).trim();
}

// Times are stored in UTC; shown in the browser's zone, the zone named.
const TIME_FORMAT = new Intl.DateTimeFormat(undefined, {
  year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit', timeZoneName: 'short',
});
const DAY_FORMAT = new Intl.DateTimeFormat(undefined, { year: 'numeric', month: 'short', day: 'numeric' });

function formatTime(stored) {
  const date = new Date(stored);
  return isNaN(date) ? String(stored) : TIME_FORMAT.format(date);
}

function timeElement(stored, prefix) {
  return el('time', { datetime: stored, title: stored, text: (prefix || '') + formatTime(stored) });
}

// A snippet with its matched words (highlights: [start, length] in the string's own units) as
// <mark> nodes, the text between as text with its empty lines folded; a "**" of the text stays.
function markedSnippet(snippet, highlights) {
  const fragment = document.createDocumentFragment();
  const text = (part) => document.createTextNode(part.replace(/\n\s*\n+/g, '\n'));
  let at = 0;
  for (const [start, length] of highlights || []) {
    if (start < at || start + length > snippet.length) continue;
    if (start > at) fragment.append(text(snippet.slice(at, start)));
    fragment.append(el('mark', { text: snippet.slice(start, start + length) }));
    at = start + length;
  }
  if (at < snippet.length) fragment.append(text(snippet.slice(at)));
  return fragment;
}

function tagButton(tag) {
  const button = el('button', { type: 'button', class: 'tag', dir: 'auto', title: 'Show the memories tagged ' + tag }, tag);
  button.addEventListener('click', () => filterBy({ tag }));
  return button;
}

function metaLine(memory) {
  const meta = el('p', { class: 'meta' });
  meta.append(el('span', { class: 'type', text: memory.type }));
  meta.append(el('span', { text: memory.project === null ? 'no project' : memory.project, dir: 'auto' }));
  if (memory.author) meta.append(el('span', { class: 'author', dir: 'auto' }, 'by ' + memory.author + (memory.author === state.name ? ' (you)' : '')));
  if (memory.scope === 'private') meta.append(el('span', { class: 'scope' }, 'private: only its author sees it'));
  meta.append(timeElement(memory.stored_at));
  if (memory.updated_at && memory.updated_at !== memory.stored_at) meta.append(timeElement(memory.updated_at, 'changed '));
  if (memory.retired_at) meta.append(el('span', { class: 'retired' }, timeElement(memory.retired_at, 'retired ')));
  meta.append(el('span', { text: '#' + memory.id }));
  for (const tag of memory.tags) meta.append(tagButton(tag));
  return meta;
}

// --- A memory's Markdown, as the service rendered it: parsed in an inert document, every element
// and attribute checked against the renderer's list (service/page/markdown.h) once more, then
// moved into the page. Nothing else is ever parsed as HTML.
const ALLOWED = {
  P: [], H2: [], H3: [], H4: [], H5: [], H6: [], UL: [], OL: ['start'], LI: [], BLOCKQUOTE: [],
  PRE: ['tabindex', 'data-lang', 'role', 'aria-label'], CODE: [], EM: [], STRONG: [], DEL: [], A: ['href', 'rel', 'title'], SPAN: ['aria-hidden'],
  BR: [], HR: [], DIV: ['tabindex', 'role', 'aria-label'], TABLE: [], THEAD: [], TBODY: [], TR: [], TH: ['scope'], TD: [],
};
const BLOCKS = new Set(['P', 'H2', 'H3', 'H4', 'H5', 'H6', 'LI', 'BLOCKQUOTE', 'TD', 'TH']);

function renderedHtml(html) {
  const doc = new DOMParser().parseFromString('<!doctype html><body>' + html, 'text/html');
  for (const node of [...doc.body.querySelectorAll('*')]) {
    const allowed = ALLOWED[node.tagName];
    if (!allowed) {
      if (node.isConnected) node.replaceWith(doc.createTextNode(node.textContent));
      continue;
    }
    for (const attribute of [...node.attributes]) {
      const name = attribute.name;
      if (name !== 'class' && !allowed.includes(name)) node.removeAttribute(name);
    }
    if (node.hasAttribute('role') && node.getAttribute('role') !== 'region') node.removeAttribute('role');
    if (node.tagName === 'A') {
      if (!/^(https?:\/\/|mailto:)/i.test(node.getAttribute('href') || '')) node.removeAttribute('href');
      node.setAttribute('rel', 'noopener noreferrer nofollow');
      node.setAttribute('referrerpolicy', 'no-referrer');
      if (node.hasAttribute('href')) node.setAttribute('title', (node.getAttribute('title') ? node.getAttribute('title') + ' · ' : '') + 'opens ' + node.getAttribute('href'));
    }
    if (BLOCKS.has(node.tagName)) node.setAttribute('dir', 'auto');
  }
  const fragment = document.createDocumentFragment();
  fragment.append(...doc.body.childNodes);
  return fragment;
}

// --- The rest of the page (views.js), loaded the first time it is needed.
let viewsLoading = null;
function loadViews() {
  viewsLoading ??= new Promise((resolve, reject) => {
    const script = el('script', { src: '/page/views.js' });
    script.addEventListener('load', resolve);
    script.addEventListener('error', () => {
      viewsLoading = null;
      reject(new Error('the page could not load views.js'));
    });
    document.head.append(script);
  });
  return viewsLoading;
}

// A function of views.js, called once it is loaded.
const later = (name) => async (...args) => {
  await loadViews();
  return globalThis[name](...args);
};

// --- Views and the address. The address holds the view, the open memory and the filters:
// #/?q=…&project=…  the list;  #/m/ID?q=…  one memory, the list's filters behind it;
// #/new, #/overview, #/tidy, #/transfer. A reload or a shared link shows the same.
const VIEWS = ['sign-in', 'browse', 'memory', 'new', 'overview', 'tidy', 'transfer'];
const FILTER_NAMES = ['q', 'project', 'type', 'tag', 'author', 'sort', 'retired'];

function showView(name) {
  $('loading').hidden = true;
  for (const view of VIEWS) $(view + '-view').hidden = view !== name;
  $('nav').hidden = name === 'sign-in';
  for (const a of document.querySelectorAll('#nav a')) {
    if (a.dataset.view === name || (name === 'memory' && a.dataset.view === 'browse')) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
}

function focusTitle(id) {
  const title = $(id);
  if (title) title.focus({ preventScroll: false });
}

function showSignIn(message) {
  state.csrf = '';
  showView('sign-in');
  $('sign-in-error').textContent = message || '';
  $('key').value = '';
  $('key').focus();
}

function parseHash(hash) {
  const text = (hash || '#/').replace(/^#/, '') || '/';
  const mark = text.indexOf('?');
  const path = mark < 0 ? text : text.slice(0, mark);
  const params = new URLSearchParams(mark < 0 ? '' : text.slice(mark + 1));
  return { path, params };
}

// In the address, the memories without a project are "no_project=1".
function filterQuery(filters) {
  const f = filters || state.filters;
  const params = Object.fromEntries(FILTER_NAMES.map((n) => [n, f[n]]));
  if (params.project === NO_PROJECT) {
    params.project = '';
    params.no_project = '1';
  }
  return query(params);
}

const listHash = (filters) => '#/' + filterQuery(filters);

// The filters of the address into the form.
function applyFilters(params) {
  $('q').value = params.get('q') || '';
  const project = params.get('no_project') === '1' ? NO_PROJECT : params.get('project') || '';
  if (project && ![...$('f-project').options].some((o) => o.value === project)) {
    $('f-project').append(el('option', { value: project, text: project === NO_PROJECT ? 'No project' : project }));
  }
  $('f-project').value = project;
  $('f-type').value = TYPES.includes(params.get('type')) ? params.get('type') : '';
  $('f-tag').value = params.get('tag') || '';
  $('f-author').value = params.get('author') || '';
  $('f-sort').value = ['newest', 'updated'].includes(params.get('sort')) ? params.get('sort') : '';
  $('f-retired').checked = params.get('retired') === '1';
  readFilters();
}

function readFilters() {
  state.filters = {
    q: $('q').value.trim(),
    project: $('f-project').value,
    type: $('f-type').value,
    tag: $('f-tag').value.trim(),
    author: $('f-author').value.trim(),
    sort: $('f-sort').value,
    retired: $('f-retired').checked ? '1' : '',
  };
  $('f-mine').checked = state.name !== '' && state.filters.author === state.name;
  // Best match is a search's order; a listing's first choice is the newest.
  $('f-sort').options[0].textContent = state.filters.q ? 'Best match' : 'Newest stored';
  $('f-sort').options[1].hidden = !state.filters.q;
  const set = ['project', 'type', 'tag', 'author', 'retired'].filter((n) => state.filters[n]).length;
  $('filters-toggle').textContent = set ? `Filters (${set})` : 'Filters';
  $('nav-browse').setAttribute('href', listHash());
  $('back').setAttribute('href', listHash());
}

// The address follows the filters without a new history entry for each key typed.
function writeFiltersToAddress() {
  const hash = listHash();
  if (location.hash !== hash && !$('browse-view').hidden) {
    history.replaceState(null, '', hash);
    state.hash = hash;
  }
}

async function route() {
  if (!state.csrf) return;
  const { path, params } = parseHash(location.hash);
  const memory = /^\/m\/(\d+)$/.exec(path);
  try {
    if (memory || path === '/') applyFilters(params);
    state.hash = location.hash || '#/';
    if (memory) await openMemory(Number(memory[1]));
    else if (path === '/overview') await later('openOverview')();
    else if (path === '/tidy') await later('openTidy')(params);
    else if (path === '/transfer') await later('openTransfer')();
    else if (path === '/new') await later('openNew')();
    else await openBrowse();
  } catch (e) {
    if (!(e instanceof SignedOut)) throw e;
  }
}

// --- Unsaved edits: leaving one (another view, a reload, closing the tab) asks first.
function editDirty() {
  if (!$('memory-view').hidden && !$('edit-form').hidden && current) {
    const project = $('e-project').value.trim();
    return $('e-content').value !== current.content || $('e-type').value !== current.type ||
      (project === '' ? null : project) !== current.project || splitTags($('e-tags').value).join('\n') !== current.tags.join('\n');
  }
  if (!$('new-view').hidden) return $('n-content').value.trim() !== '';
  return false;
}

function askBeforeLeaving(wanted) {
  state.leaving = wanted;
  history.replaceState(null, '', state.hash);
  $('leave-confirm').hidden = false;
  $('leave-stay').focus();
}

function stayEditing() {
  state.leaving = null;
  $('leave-confirm').hidden = true;
  const field = !$('new-view').hidden ? $('n-content') : $('e-content');
  field.focus();
}

function dropEditAndLeave() {
  const wanted = state.leaving;
  state.leaving = null;
  $('leave-confirm').hidden = true;
  $('edit-form').hidden = true;
  $('new-form').reset();
  if (wanted !== null) location.hash = wanted;
}

// --- Browse and search.
async function loadFilters() {
  const { answer } = await rest('GET', '/stats');
  if (!answer.success) return;
  state.projects = answer.projects;
  const select = $('f-project');
  const chosen = state.filters.project;
  clear(select).append(el('option', { value: '', text: 'All projects' }));
  select.append(el('option', { value: NO_PROJECT, text: 'No project' }));
  const names = clear($('project-list'));
  for (const row of answer.projects) {
    if (row.project === null) continue;
    select.append(el('option', { value: row.project, text: row.project + ' (' + row.count.toLocaleString() + ')' }));
    names.append(el('option', { value: row.project }));
  }
  if (chosen && ![...select.options].some((o) => o.value === chosen)) select.append(el('option', { value: chosen, text: chosen === NO_PROJECT ? 'No project' : chosen }));
  select.value = chosen;
  const tags = clear($('tag-list'));
  for (const row of answer.tags) tags.append(el('option', { value: row.tag }));
}

async function openBrowse() {
  showView('browse');
  document.title = 'Memories · tolv-memory-service';
  const key = JSON.stringify(state.filters);
  const loads = [];
  if (!state.projects.length) loads.push(loadFilters());
  if (!$('results').childElementCount || state.shownKey !== key) loads.push(search());
  await Promise.all(loads);
}

function filtersSet(f) {
  return Boolean(f.project || f.type || f.tag || f.author || f.retired);
}

function listParams(f) {
  const params = { q: f.q, project: f.project, type: f.type, tag: f.tag, author: f.author };
  if (params.project === NO_PROJECT) {
    delete params.project;
    params.no_project = 'true';
  }
  // "newest" of the select is a listing's own order; a search's is chosen only when asked for.
  if (f.sort === 'updated' || (f.sort === 'newest' && f.q)) params.sort = f.sort;
  if (f.retired && !f.q) params.only = 'retired';
  return params;
}

// What the filters are, said in words for a listing that holds nothing.
function filtersWords(f) {
  const parts = [];
  if (f.project === NO_PROJECT) parts.push('without a project');
  else if (f.project) parts.push(`of the project “${f.project}”`);
  if (f.type) parts.push(`of the type ${f.type}`);
  if (f.tag) parts.push(`tagged “${f.tag}”`);
  if (f.author) parts.push(`by ${f.author}`);
  if (f.retired) parts.push('retired');
  return parts.join(', ');
}

// The order a listing or a search is in, as its count says it.
function orderWords(f) {
  if (f.sort === 'updated') return 'last changed first';
  if (f.q && f.sort !== 'newest') return 'best first';
  return 'newest first';
}

// `typing`: asked by a key typed into the search box, so its last word may not be finished.
async function search(options) {
  const { more = false, typing = false } = options || {};
  readFilters();
  writeFiltersToAddress();
  const generation = ++state.generation;
  if (state.controller) state.controller.abort();
  state.controller = new AbortController();
  const f = state.filters;
  const key = JSON.stringify(f);
  const params = { ...listParams(f), limit: PAGE_SIZE, chars: EXCERPT_BYTES };
  if (more && !f.q) {
    params.before_id = state.before;
    if (f.sort === 'updated') params.before_updated = state.beforeUpdated;
  }
  if (more && f.q) params.offset = state.offset;
  let result;
  try {
    result = await rest('GET', '/memories' + query(params), undefined, { signal: state.controller.signal });
  } catch (e) {
    if (e.name === 'AbortError' || e instanceof SignedOut) return;
    $('result-info').textContent = 'The service cannot be reached.';
    return;
  }
  if (generation !== state.generation) return;
  const { answer } = result;
  const list = $('results');
  $('clear-filters').hidden = true;
  if (!answer.success) {
    if (!more) clear(list);
    $('result-info').textContent = answer.error;
    $('more').hidden = true;
    return;
  }
  const pending = new Set(state.pending ? state.pending.ids : []);
  const memories = answer.memories.filter((m) => !pending.has(m.id));
  // A word still being typed finds nothing until it is whole (searches match whole words): the
  // list keeps the last results meanwhile, and says so.
  const rawQ = $('q').value;
  const unfinished = typing && f.q && !/\s$/.test(rawQ) && answer.prefix !== true;
  if (!more && memories.length === 0 && unfinished && list.childElementCount > 0 && state.shownKey !== null) {
    state.held = true;
    const word = f.q.split(/\s+/).pop();
    $('result-info').textContent = `Still showing the last results: no memory has the word “${word}” — a search matches whole words. Keep typing, or press Enter to search for it as it is.`;
    return;
  }
  state.held = false;
  if (!more) {
    clear(list);
    state.anchor = -1;
  }
  for (const memory of memories) {
    list.append(card(memory));
    if (memory.author) state.authors.add(memory.author);
  }
  fillAuthors();
  state.shownKey = key;
  const shown = list.childElementCount;
  const total = typeof answer.total === 'number' ? answer.total : null;
  // A search counts up to 1,000 matches: past that it says "more than".
  const of = total === null || total <= shown ? '' : answer.total_exact === false ? ' of more than ' + total.toLocaleString() : ' of ' + total.toLocaleString();
  if (f.q) {
    if (shown === 0) {
      const word = f.q.split(/\s+/).length === 1 ? `the word “${f.q}”` : `any of the words “${f.q}”`;
      $('result-info').textContent = `Nothing matches ${word}${filtersSet(f) ? ' with these filters' : ''}. A search matches whole words (“deploy” finds “deploying”, “depl” finds nothing).`;
      if (filtersSet(f)) $('clear-filters').hidden = false;
    } else {
      $('result-info').textContent = shown.toLocaleString() + of + (shown === 1 && !of ? ' memory matches' : ' memories match') + ', ' + orderWords(f) + '.';
      if (answer.truncated) $('result-info').textContent += ' The matches past 8 MiB of text are left out.';
      if (typeof answer.next_offset !== 'number' && shown >= SEARCH_DEPTH && answer.total_exact === false) {
        $('result-info').textContent += ` A search pages through its best ${SEARCH_DEPTH.toLocaleString()}: add a word or a filter to reach the others.`;
      }
    }
  } else if (shown === 0) {
    if (filtersSet(f)) {
      $('result-info').textContent = `No memory ${filtersWords(f)}: the filters match nothing.`;
      $('clear-filters').hidden = false;
    } else {
      $('result-info').textContent = 'No memories here yet.';
    }
  } else {
    $('result-info').textContent = shown.toLocaleString() + of + (shown === 1 && !of ? ' memory' : ' memories') + (f.retired ? ' retired' : '') + ', ' + orderWords(f) + '.';
  }
  const last = answer.memories[answer.memories.length - 1];
  state.before = answer.next_before_id || (last ? last.id : null);
  state.beforeUpdated = answer.next_before_updated || (last ? last.updated_at : null);
  state.offset = typeof answer.next_offset === 'number' ? answer.next_offset : null;
  $('more').textContent = f.q ? 'More matches' : f.sort === 'updated' ? 'Earlier changes' : 'Older memories';
  $('more').hidden = f.q ? state.offset === null : answer.memories.length < PAGE_SIZE && !answer.next_before_id;
  updateBulk();
}

function fillAuthors() {
  const list = $('author-list');
  if (list.childElementCount === state.authors.size) return;
  clear(list);
  for (const author of [...state.authors].sort()) list.append(el('option', { value: author }));
}

function card(memory) {
  const heading = headingOf(memory.content);
  const item = el('li', { class: 'card', 'data-id': memory.id });
  const box = el('input', { type: 'checkbox', class: 'pick-box' });
  box.checked = state.selection.has(memory.id);
  box.addEventListener('click', (event) => pick(item, box, event.shiftKey));
  item.dataset.tags = JSON.stringify(memory.tags);
  item.dataset.heading = heading;
  if (box.checked) item.classList.add('picked');
  const pickLabel = el('label', { class: 'pick' }, box, el('span', { class: 'visually-hidden', text: 'Select “' + heading + '”' }));
  item.append(el('div', { class: 'card-head' }, pickLabel, el('h2', { dir: 'auto' }, el('a', { href: '#/m/' + memory.id + filterQuery() }, heading))));
  item.append(metaLine(memory));
  const excerpt = el('p', { class: 'excerpt', dir: 'auto' });
  if (memory.snippet) excerpt.append(markedSnippet(memory.snippet, memory.highlights));
  // An excerpt is text: Markdown's bold, strike and code marks left out.
  else excerpt.textContent = restOf(memory.content).slice(0, 400).replace(/\*\*|~~|`+/g, '').slice(0, 320);
  if (excerpt.textContent) item.append(excerpt);
  return item;
}

let typingTimer = 0;
function onFilterInput(typing) {
  clearTimeout(typingTimer);
  typingTimer = setTimeout(() => search({ typing }), 120);
}

function clearFilters() {
  filterBy({});
}

// Shows the list of exactly these filters (a tag or project clicked, a count's row).
function filterBy(filters) {
  const f = { q: '', project: '', type: '', tag: '', author: '', ...filters };
  location.hash = listHash(f);
}

// --- Selection and what is done to many at once.
function pick(item, box, range) {
  const cards = [...$('results').children];
  const index = cards.indexOf(item);
  const on = box.checked;
  const targets = range && state.anchor >= 0 && state.anchor < cards.length
    ? cards.slice(Math.min(state.anchor, index), Math.max(state.anchor, index) + 1)
    : [item];
  for (const target of targets) setPicked(target, on);
  state.anchor = index;
  updateBulk();
}

function setPicked(item, on) {
  const id = Number(item.dataset.id);
  const box = item.querySelector('.pick-box');
  box.checked = on;
  item.classList.toggle('picked', on);
  if (on) state.selection.set(id, { tags: JSON.parse(item.dataset.tags), heading: item.dataset.heading });
  else state.selection.delete(id);
}

function updateBulk() {
  const n = state.selection.size;
  $('bulk').hidden = n === 0;
  $('bulk-count').textContent = plural(n, 'memory', 'memories') + ' selected';
  if (n === 0) $('bulk-confirm').hidden = true;
}

function clearSelection() {
  state.selection.clear();
  for (const item of $('results').children) setPicked(item, false);
  state.anchor = -1;
  updateBulk();
}

// --- One memory.
let current = null;

async function openMemory(id) {
  const { status, answer } = await api('GET', '/page/render/' + id);
  showView('memory');
  $('edit-form').hidden = true;
  $('confirm-forget').hidden = true;
  if (status !== 200) {
    current = null;
    $('memory-title').textContent = status === 404 ? 'No memory has the id ' + id : 'This memory cannot be read';
    clear($('memory-meta'));
    clear($('memory-body')).append(el('p', { text: answer.error || '' }));
    $('edit').hidden = $('forget').hidden = true;
    $('retired-note').hidden = true;
    clear($('history'));
    focusTitle('memory-title');
    return;
  }
  current = answer.memory;
  showMemory(current, answer.html);
  focusTitle('memory-title');
  // Its earlier versions (views.js), shown once they come: the view does not wait for them.
  later('showHistory')(current).catch((e) => {
    if (!(e instanceof SignedOut)) throw e;
  });
}

function showMemory(memory, html) {
  $('edit').hidden = $('forget').hidden = false;
  $('retired-note').hidden = !memory.retired_at;
  $('memory-title').textContent = headingOf(memory.content);
  document.title = headingOf(memory.content).slice(0, 80) + ' · Memories';
  const meta = metaLine(memory);
  $('memory-meta').replaceWith(meta);
  meta.id = 'memory-meta';
  clear($('memory-body')).append(renderedHtml(html));
}

function splitTags(text) {
  return text.split(',').map((t) => t.trim()).filter((t) => t !== '');
}

function startEdit() {
  if (!current) return;
  $('confirm-forget').hidden = true;
  $('e-content').value = current.content;
  $('e-type').value = current.type;
  $('e-project').value = current.project === null ? '' : current.project;
  $('e-tags').value = current.tags.join(', ');
  $('edit-error').textContent = '';
  $('edit-form').hidden = false;
  $('e-content').focus();
}

async function saveEdit(event) {
  event.preventDefault();
  if (!current) return;
  const project = $('e-project').value.trim();
  const change = {
    content: $('e-content').value,
    type: $('e-type').value,
    tags: splitTags($('e-tags').value),
    project: project === '' ? null : project,
  };
  const { status, answer } = await rest('PATCH', '/memories/' + current.id, change);
  if (!answer.success) {
    const error = clear($('edit-error'));
    if (status === 409 && answer.conflict_id) {
      error.append('Another memory holds this content already: ',
        el('a', { href: '#/m/' + answer.conflict_id + filterQuery(), id: 'conflict-link' }, 'memory #' + answer.conflict_id),
        '. Change the text, or forget one of the two.');
    } else {
      error.textContent = answer.error;
    }
    return;
  }
  const id = current.id;
  $('edit-form').hidden = true;
  state.shownKey = null;
  await openMemory(id);
  toast('Saved.', false);
  $('edit').focus();
}

// Forget: the memories leave the page at once, the requests wait for the undo time.
function confirmForget() {
  $('edit-form').hidden = true;
  $('confirm-forget').hidden = false;
  $('confirm-no').focus();
}

function forget() {
  if (!current) return;
  const id = current.id;
  $('confirm-forget').hidden = true;
  state.selection.delete(id);
  startForget([id], headingOf(current.content), () => {
    location.hash = '#/m/' + id + filterQuery();
  });
  clear($('results'));
  // The undo is one key away.
  state.focusAfterRoute = 'undo';
  location.hash = listHash();
}

function startForget(ids, heading, undone) {
  flushForget();
  const timer = setTimeout(() => sendForget(), UNDO_SECONDS * 1000);
  state.pending = { ids, timer, heading };
  state.undo = () => {
    clearTimeout(timer);
    state.pending = null;
    undone();
  };
  toast(ids.length === 1 ? 'Forgot “' + heading.slice(0, 60) + '”.' : `Forgot ${plural(ids.length, 'memory', 'memories')}.`, true);
}

async function sendForget(keepalive) {
  const pending = state.pending;
  if (!pending) return;
  state.pending = null;
  clearTimeout(pending.timer);
  if (state.undo && !keepalive) hideToast();
  state.undo = null;
  let failed = 0;
  try {
    if (keepalive) {
      for (const id of pending.ids) rest('DELETE', '/memories/' + id, undefined, { keepalive: true }).catch(() => {});
      return;
    }
    const answers = await eachLimited(pending.ids, (id) => rest('DELETE', '/memories/' + id));
    failed = answers.filter((a) => !a.answer.success && a.status !== 404).length;
    if (failed) toast(failed === 1 && pending.ids.length === 1 ? answers[0].answer.error : `${failed} of ${pending.ids.length} could not be forgotten.`, false);
  } catch (e) {
    if (!(e instanceof SignedOut)) toast('The forget did not reach the service.', false);
    return;
  }
  state.shownKey = null;
  if (!$('browse-view').hidden) search();
  else clear($('results'));
}

function flushForget(keepalive) {
  if (state.pending) sendForget(keepalive);
}

function undo() {
  const action = state.undo;
  state.undo = null;
  hideToast();
  if (action) action();
}

let toastTimer = 0;
function toast(text, withUndo) {
  $('toast-text').textContent = text;
  $('undo').hidden = !withUndo;
  if (!withUndo && !state.pending) state.undo = null;
  $('toast').hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    hideToast();
    // A tag change's undo ends with its toast; a forget's with its request.
    if (!state.pending) state.undo = null;
  }, (withUndo ? UNDO_SECONDS : 3) * 1000);
}

function hideToast() {
  $('toast').hidden = true;
}

// --- Sign-in and sign-out.
async function signIn(event) {
  event.preventDefault();
  const key = $('key').value;
  $('sign-in-error').textContent = '';
  const { answer } = await api('POST', '/page/session', { key });
  $('key').value = '';
  if (!answer.success) {
    $('sign-in-error').textContent = answer.error;
    $('key').focus();
    return;
  }
  state.csrf = answer.csrf;
  learnWho(answer);
  await route();
  focusTitle(document.querySelector('main section:not([hidden]) h1').id);
}

// Who signed in (the session's "name"), for "Mine" and "(you)".
function learnWho(session) {
  state.name = session.name || '';
  $('f-mine').disabled = !state.name;
}

async function signOut() {
  flushForget();
  clearSelection();
  await api('DELETE', '/page/session');
  clear($('results'));
  showSignIn('Signed out.');
}

async function start() {
  const typeSelects = [$('f-type'), $('e-type'), $('n-type')];
  for (const type of TYPES) {
    for (const select of typeSelects) select.append(el('option', { value: type, text: type }));
  }
  $('n-type').value = 'observation';
  $('sign-in-form').addEventListener('submit', signIn);
  $('sign-out').addEventListener('click', signOut);
  $('filters').addEventListener('submit', (e) => {
    e.preventDefault();
    search();
  });
  $('q').addEventListener('input', () => onFilterInput(!/\s$/.test($('q').value)));
  // Enter searches for the words as they are (the form has no submit button to do it).
  for (const id of ['q', 'f-tag', 'f-author']) {
    $(id).addEventListener('keydown', (e) => {
      if (e.key !== 'Enter') return;
      e.preventDefault();
      clearTimeout(typingTimer);
      search();
    });
  }
  // Leaving the box finishes the word.
  $('q').addEventListener('change', () => {
    if (state.held) search();
  });
  $('f-tag').addEventListener('input', () => onFilterInput(false));
  $('f-author').addEventListener('input', () => onFilterInput(false));
  $('f-project').addEventListener('change', () => search());
  $('f-type').addEventListener('change', () => search());
  $('f-sort').addEventListener('change', () => search());
  $('f-retired').addEventListener('change', () => search());
  $('f-mine').addEventListener('change', () => {
    $('f-author').value = $('f-mine').checked ? state.name : '';
    search();
  });
  $('filters-toggle').addEventListener('click', () => {
    const open = !$('more-filters').classList.contains('open');
    $('more-filters').classList.toggle('open', open);
    $('filters-toggle').setAttribute('aria-expanded', String(open));
  });
  $('clear-filters').addEventListener('click', clearFilters);
  $('more').addEventListener('click', () => search({ more: true }));
  $('select-all').addEventListener('click', later('selectAllMatching'));
  $('bulk-clear').addEventListener('click', clearSelection);
  $('bulk-add-tag').addEventListener('click', () => later('bulkTag')(true));
  $('bulk-remove-tag').addEventListener('click', () => later('bulkTag')(false));
  $('bulk-tag').addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      later('bulkTag')(true);
    }
  });
  $('bulk-forget').addEventListener('click', later('askBulkForget'));
  $('bulk-confirm-yes').addEventListener('click', later('bulkForget'));
  $('bulk-confirm-no').addEventListener('click', () => {
    $('bulk-confirm').hidden = true;
    $('bulk-forget').focus();
  });
  $('bulk-confirm').addEventListener('keydown', (e) => {
    if (e.key === 'Escape') $('bulk-confirm-no').click();
  });
  $('edit').addEventListener('click', startEdit);
  $('edit-cancel').addEventListener('click', () => {
    $('edit-form').hidden = true;
    $('edit').focus();
  });
  $('edit-form').addEventListener('submit', saveEdit);
  $('edit-form').addEventListener('keydown', (e) => {
    if (e.key === 'Escape') $('edit-cancel').click();
  });
  $('confirm-forget').addEventListener('keydown', (e) => {
    if (e.key === 'Escape') $('confirm-no').click();
  });
  $('forget').addEventListener('click', confirmForget);
  $('confirm-no').addEventListener('click', () => {
    $('confirm-forget').hidden = true;
    $('forget').focus();
  });
  $('confirm-yes').addEventListener('click', forget);
  $('undo').addEventListener('click', undo);
  $('new-form').addEventListener('submit', (e) => {
    e.preventDefault();
    later('saveNew')(e);
  });
  $('leave-stay').addEventListener('click', stayEditing);
  $('leave-go').addEventListener('click', dropEditAndLeave);
  $('leave-confirm').addEventListener('keydown', (e) => {
    if (e.key === 'Escape') stayEditing();
  });
  $('import-form').addEventListener('submit', (e) => {
    e.preventDefault();
    later('importFile')(e);
  });
  $('p-filter').addEventListener('input', later('fillProjects'));
  $('p-sort').addEventListener('change', later('fillProjects'));
  $('t-by').addEventListener('change', later('fillTimeline'));
  $('restore').addEventListener('click', later('restoreRetired'));
  $('tidy-form').addEventListener('submit', (e) => {
    e.preventDefault();
    later('showTidy')();
  });
  $('tidy-by').addEventListener('change', later('showTidy'));
  $('tidy-project').addEventListener('change', later('showTidy'));
  $('compare-close').addEventListener('click', later('closeCompare'));
  $('projects-more').addEventListener('click', () => {
    state.projectsAll = true;
    later('fillProjects')();
  });
  let resizeTimer = 0;
  window.addEventListener('resize', () => {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(() => {
      if (!$('overview-view').hidden && state.weeks) clear($('timeline')).append(globalThis.timeline(state.weeks));
    }, 150);
  });
  window.addEventListener('hashchange', async () => {
    // An unsaved edit asks before it is left; refused, the address goes back.
    if (editDirty() && location.hash !== state.hash) {
      askBeforeLeaving(location.hash);
      return;
    }
    $('leave-confirm').hidden = true;
    await route();
    // Moving between views moves the focus to the new view's heading.
    const wanted = state.focusAfterRoute && $(state.focusAfterRoute);
    state.focusAfterRoute = '';
    const title = document.querySelector('main > section:not([hidden]) h1');
    if (wanted && !wanted.hidden && !$('toast').hidden) wanted.focus();
    else if (title && !title.contains(document.activeElement)) title.focus();
  });
  window.addEventListener('beforeunload', (e) => {
    if (editDirty()) {
      e.preventDefault();
      e.returnValue = '';
    }
  });
  // A forget waiting for its undo time is sent before the page goes away.
  window.addEventListener('pagehide', () => flushForget(true));
  document.addEventListener('keydown', (e) => {
    const typing = /^(INPUT|TEXTAREA|SELECT)$/.test(document.activeElement.tagName);
    if (e.key === '/' && !typing && !$('browse-view').hidden) {
      e.preventDefault();
      $('q').focus();
    }
  });
  const { answer } = await api('GET', '/page/session');
  // The provider's sign-in sends the browser back here, with how it went when it failed.
  const outcome = new URLSearchParams(location.search).get('signin');
  if (outcome) history.replaceState(null, '', location.pathname + location.hash);
  if (!answer.signed_in) {
    if (answer.sign_in_with) {
      $('sign-in-with').textContent = `Sign in with ${answer.sign_in_with.name}`;
      $('sign-in-with').href = answer.sign_in_with.url;
      $('sign-in-provider').hidden = false;
    }
    showSignIn(outcome === 'not-member' ? 'Signed in with the provider, but not a member of this service: ask its admin to add you.'
      : outcome ? 'Sign-in with the provider did not complete: try again.' : '');
    return;
  }
  state.csrf = answer.csrf;
  learnWho(answer);
  await route();
}

start();
