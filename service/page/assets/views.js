// The page's views beyond the first: what is done to many memories at once, a new memory, the
// overview, tidy, export and import. Loaded by app.js the first time one is used (loadViews), so
// that the first view stays small; it shares app.js's functions and state.
'use strict';

// Every memory the filters match: the listing paged through, or a search's matches.
async function selectAllMatching() {
  const f = state.filters;
  const button = $('select-all');
  button.disabled = true;
  let before = null;
  let capped = false;
  try {
    for (;;) {
      const params = { ...listParams(f), limit: SELECT_PAGE, chars: 1 };
      if (before !== null) params[f.q ? 'offset' : 'before_id'] = before;
      const { answer } = await rest('GET', '/memories' + query(params));
      if (!answer.success) {
        toast(answer.error, false);
        break;
      }
      const pending = new Set(state.pending ? state.pending.ids : []);
      for (const m of answer.memories) {
        if (!pending.has(m.id)) state.selection.set(m.id, { tags: m.tags, heading: headingOf(m.content) });
      }
      $('bulk-count').textContent = 'Selecting… ' + state.selection.size.toLocaleString();
      if (f.q) {
        if (typeof answer.next_offset === 'number') before = answer.next_offset;
        else {
          capped = answer.memories.length >= SELECT_PAGE || Boolean(answer.truncated);
          break;
        }
      } else if (answer.next_before_id) {
        before = answer.next_before_id;
      } else if (answer.memories.length === SELECT_PAGE) {
        before = answer.memories[answer.memories.length - 1].id;
      } else {
        break;
      }
    }
  } finally {
    button.disabled = false;
  }
  for (const item of $('results').children) setPicked(item, state.selection.has(Number(item.dataset.id)));
  updateBulk();
  if (capped) $('bulk-count').textContent += ` (a search answers its best ${SELECT_PAGE.toLocaleString()} at most)`;
}

function askBulkForget() {
  $('bulk-confirm-text').textContent = `Forget ${plural(state.selection.size, 'memory', 'memories')}? You can undo it for a few seconds.`;
  $('bulk-confirm').hidden = false;
  $('bulk-confirm-no').focus();
}

function bulkForget() {
  $('bulk-confirm').hidden = true;
  const ids = [...state.selection.keys()];
  if (!ids.length) return;
  const heading = ids.length === 1 ? state.selection.get(ids[0]).heading : '';
  state.selection.clear();
  updateBulk();
  startForget(ids, heading, () => {
    clear($('results'));
    search();
  });
  for (const item of [...$('results').children]) {
    if (ids.includes(Number(item.dataset.id))) item.remove();
  }
  $('undo').focus();
}

async function bulkTag(adding) {
  const tag = $('bulk-tag').value.trim();
  if (!tag) {
    $('bulk-tag').focus();
    return;
  }
  const changes = [];
  for (const [id, item] of state.selection) {
    const tags = adding ? (item.tags.includes(tag) ? null : [...item.tags, tag]) : (item.tags.includes(tag) ? item.tags.filter((t) => t !== tag) : null);
    if (tags) changes.push({ id, old: item.tags, tags });
  }
  if (!changes.length) {
    toast(adding ? `They are all tagged “${tag}” already.` : `None of them is tagged “${tag}”.`, false);
    return;
  }
  $('bulk').setAttribute('aria-busy', 'true');
  const answers = await eachLimited(changes, (c) => rest('PATCH', '/memories/' + c.id, { tags: c.tags }));
  $('bulk').removeAttribute('aria-busy');
  const done = changes.filter((c, i) => answers[i].answer.success);
  for (const c of done) {
    const item = state.selection.get(c.id);
    if (item) item.tags = c.tags;
  }
  const failed = changes.length - done.length;
  const text = `${adding ? 'Tagged' : 'Untagged'} ${plural(done.length, 'memory', 'memories')} “${tag}”.` + (failed ? ` ${failed} could not be changed.` : '');
  state.undo = async () => {
    await eachLimited(done, (c) => rest('PATCH', '/memories/' + c.id, { tags: c.old }));
    for (const c of done) {
      const item = state.selection.get(c.id);
      if (item) item.tags = c.old;
    }
    toast(`Undone: ${plural(done.length, 'memory has', 'memories have')} their tags back.`, false);
    refreshList();
  };
  toast(text, true);
  refreshList();
}

function refreshList() {
  state.shownKey = null;
  if (!$('browse-view').hidden) search();
  else clear($('results'));
}


// --- A new memory, stored as a remember call of the server "page".
function openNew() {
  showView('new');
  document.title = 'New memory · Memories';
  if (!state.projects.length) loadFilters();
  $('new-error').textContent = '';
  if (!$('n-project').value && state.filters.project && state.filters.project !== '\u0000none') $('n-project').value = state.filters.project;
  focusTitle('new-title');
}

async function saveNew(event) {
  event.preventDefault();
  const project = $('n-project').value.trim();
  const confidence = Number($('n-confidence').value);
  const args = {
    content: $('n-content').value,
    type: $('n-type').value,
    tags: splitTags($('n-tags').value),
    confidence: Number.isFinite(confidence) ? confidence : 0.8,
    scope: $('n-scope').value,
  };
  if (project) args.project = project;
  const { answer } = await rest('POST', '/tools/call', { server: 'page', tool: 'tolv_remember', arguments: args });
  if (!answer.success) {
    $('new-error').textContent = answer.error;
    return;
  }
  $('new-form').reset();
  state.shownKey = null;
  state.projects = [];
  clear($('results'));
  location.hash = '#/m/' + answer.id;
  toast(answer.duplicate ? `It was stored already, as memory #${answer.id}: its tags were added.` : 'Remembered.', false);
}

// --- Overview.
async function openOverview() {
  // The counts, and the newest memories for each project's latest time (until the counts carry
  // it: a project's "last_stored_at").
  const [stats, recent] = await Promise.all([
    rest('GET', '/stats'),
    rest('GET', '/memories' + query({ limit: SELECT_PAGE, chars: 1 })),
  ]);
  const answer = stats.answer;
  showView('overview');
  document.title = 'Overview · Memories';
  if (!answer.success) {
    $('overview-total').textContent = answer.error;
    return;
  }
  $('overview-total').textContent = plural(answer.total, 'memory', 'memories') + ' stored in ' + plural(answer.projects.length, 'project', 'projects') + '.';
  const latest = new Map();
  const listed = recent.answer.success ? recent.answer.memories : [];
  for (const m of listed) if (!latest.has(m.project)) latest.set(m.project, m.stored_at);
  const window = listed.length >= SELECT_PAGE ? listed[listed.length - 1].stored_at : null;
  state.projectRows = answer.projects.map((row) => ({
    project: row.project,
    count: row.count,
    last: row.last_stored_at || row.updated_at || latest.get(row.project) || null,
    before: window,
  }));
  state.total = answer.total;
  state.projectsAll = false;
  fillProjects();
  fillCounts($('by-type'), answer.types, 'type', answer.total);
  state.weeks = answer.weeks;
  clear($('timeline')).append(timeline(answer.weeks));
  focusTitle('overview-title');
}

function fillProjects() {
  const find = $('p-filter').value.trim().toLowerCase();
  const order = $('p-sort').value;
  let rows = state.projectRows.filter((r) => !find || String(r.project === null ? 'no project' : r.project).toLowerCase().includes(find));
  const name = (r) => (r.project === null ? '\uffff' : r.project);
  if (order === 'name') rows.sort((a, b) => (a.project === null) - (b.project === null) || name(a).localeCompare(name(b)));
  else if (order === 'last') rows.sort((a, b) => String(b.last || '').localeCompare(String(a.last || '')) || b.count - a.count);
  else rows.sort((a, b) => b.count - a.count || name(a).localeCompare(name(b)));
  const shown = state.projectsAll ? rows : rows.slice(0, PROJECT_ROWS);
  const body = clear($('by-project').tBodies[0]);
  for (const row of shown) {
    const cell = el('td', { dir: 'auto' });
    if (row.project !== null) {
      const button = el('button', { type: 'button', class: 'link', text: row.project });
      button.addEventListener('click', () => filterBy({ project: row.project }));
      cell.append(button);
    } else {
      cell.append('no project');
    }
    const bar = el('span', { class: 'meter' });
    bar.style.width = Math.max(1, Math.round((100 * row.count) / Math.max(1, state.total))) + '%';
    cell.append(bar);
    const when = el('td', { class: 'when' });
    if (row.last) when.append(el('time', { datetime: row.last, title: row.last, text: DAY_FORMAT.format(new Date(row.last)) }));
    else if (row.before) when.append('before ' + DAY_FORMAT.format(new Date(row.before)));
    body.append(el('tr', {}, cell, when, el('td', { class: 'num', text: row.count.toLocaleString() })));
  }
  $('projects-info').textContent = find
    ? `${plural(rows.length, 'project matches', 'projects match')} “${find}”${shown.length < rows.length ? `, the first ${shown.length} shown` : ''}.`
    : shown.length < rows.length ? `The ${shown.length} of ${rows.length.toLocaleString()} projects first in this order.` : '';
  $('projects-more').hidden = shown.length >= rows.length;
  $('projects-more').textContent = `Show all ${rows.length.toLocaleString()}`;
}

function fillCounts(table, rows, key, total) {
  const body = clear(table.tBodies[0]);
  for (const row of rows) {
    const name = row[key] === null ? 'no project' : row[key];
    const cell = el('td', { dir: 'auto' });
    const button = el('button', { type: 'button', class: 'link', text: name });
    button.addEventListener('click', () => filterBy({ [key]: row[key] }));
    cell.append(button);
    const bar = el('span', { class: 'meter' });
    bar.style.width = Math.max(1, Math.round((100 * row.count) / Math.max(1, total))) + '%';
    cell.append(bar);
    body.append(el('tr', {}, cell, el('td', { class: 'num', text: row.count.toLocaleString() })));
  }
}

const SVG = 'http://www.w3.org/2000/svg';
function svg(tag, attrs, text) {
  const node = document.createElementNS(SVG, tag);
  for (const [name, value] of Object.entries(attrs)) node.setAttribute(name, String(value));
  if (text !== undefined) node.textContent = text;
  return node;
}

// Weeks from the first to the last stored, empty ones included, as bars.
function timeline(weeks) {
  if (!weeks.length) return el('p', { class: 'muted', text: 'Nothing stored yet.' });
  const counts = new Map(weeks.map((w) => [w.week, w.count]));
  const all = [];
  const day = 24 * 3600 * 1000;
  // At least twelve weeks are drawn, so that one busy week does not fill the chart.
  const last = Date.parse(weeks[weeks.length - 1].week + 'T00:00:00Z');
  const first = Math.min(Date.parse(weeks[0].week + 'T00:00:00Z'), last - 11 * 7 * day);
  for (let t = first; t <= last && all.length < 2000; t += 7 * day) {
    const week = new Date(t).toISOString().slice(0, 10);
    all.push({ week, count: counts.get(week) || 0 });
  }
  const max = Math.max(...all.map((w) => w.count));
  // Drawn at the width it is shown at, so that its labels keep their size on a phone.
  const width = Math.max(280, Math.min(1200, $('timeline').clientWidth - 16 || 720));
  const height = 160;
  const left = 36;
  const bottom = 22;
  const plot = width - left - 8;
  const step = plot / all.length;
  const barWidth = Math.max(1, Math.min(48, step * 0.8));
  const chart = svg('svg', { viewBox: `0 0 ${width} ${height}`, role: 'img', 'aria-labelledby': 'timeline-title' });
  chart.append(svg('title', { id: 'timeline-title' }, `Memories stored per week, ${all[0].week} to ${all[all.length - 1].week}; at most ${max} in one week`));
  chart.append(svg('text', { x: left - 6, y: 12, 'text-anchor': 'end', class: 'axis' }, String(max)));
  chart.append(svg('text', { x: left - 6, y: height - bottom, 'text-anchor': 'end', class: 'axis' }, '0'));
  chart.append(svg('line', { x1: left, x2: width - 8, y1: height - bottom + 0.5, y2: height - bottom + 0.5, class: 'axis-line' }));
  all.forEach((w, i) => {
    if (!w.count) return;
    const h = ((height - bottom - 8) * w.count) / max;
    const bar = svg('rect', { x: left + i * step + (step - barWidth) / 2, y: height - bottom - h, width: barWidth, height: h });
    bar.append(svg('title', {}, `week of ${w.week}: ${w.count}`));
    chart.append(bar);
  });
  chart.append(svg('text', { x: left, y: height - 6, class: 'axis' }, all[0].week));
  if (all.length > 1) chart.append(svg('text', { x: width - 8, y: height - 6, 'text-anchor': 'end', class: 'axis' }, all[all.length - 1].week));
  return chart;
}

// --- Tidy.
async function openTidy() {
  const { answer } = await rest('GET', '/stats/headings');
  showView('tidy');
  document.title = 'Repeated headings · Memories';
  const list = clear($('tidy-list'));
  if (!answer.success) {
    list.append(el('p', { class: 'error', text: answer.error }));
    return;
  }
  if (!answer.groups.length) list.append(el('p', { text: 'No project holds two memories with the same heading line.' }));
  let project;
  for (const group of answer.groups.slice().sort((a, b) => String(a.project).localeCompare(String(b.project)))) {
    if (group.project !== project) {
      project = group.project;
      list.append(el('h2', { dir: 'auto', text: project === null ? 'No project' : project }));
    }
    const links = el('ul');
    for (const m of group.memories) {
      const size = m.bytes < 1024 ? m.bytes + ' bytes' : (m.bytes / 1024).toFixed(1) + ' KiB';
      links.append(el('li', {}, el('a', { href: '#/m/' + m.id, text: 'memory #' + m.id }), ` · ${m.type} · ${formatTime(m.stored_at)} · ${size}`));
    }
    list.append(el('div', { class: 'group' }, el('h3', { dir: 'auto', text: group.heading }), el('p', { class: 'meta', text: group.ids.length + ' memories' }), links));
  }
  focusTitle('tidy-title');
}

// --- Export and import.
function openTransfer() {
  showView('transfer');
  document.title = 'Export and import · Memories';
  readFilters();
  const f = state.filters;
  const filter = { project: f.project, type: f.type, tag: f.tag };
  const scope = [f.project && 'project ' + f.project, f.type && 'type ' + f.type, f.tag && 'tag ' + f.tag].filter(Boolean);
  $('export-scope').textContent = scope.length ? 'The memories of the filter on Browse: ' + scope.join(', ') + '.' : 'Every memory (set a filter on Browse to export fewer).';
  $('export-jsonl').href = '/page/api/export' + query({ format: 'jsonl', ...filter });
  $('export-markdown').href = '/page/api/export' + query({ format: 'markdown', ...filter });
  focusTitle('transfer-title');
}

async function importFile(event) {
  event.preventDefault();
  const file = $('import-file').files[0];
  const out = $('import-result');
  if (!file) return;
  out.textContent = 'Importing…';
  const text = await file.text();
  const lines = text.split('\n');
  const pieces = [];
  let part = [];
  let bytes = 0;
  const encoder = new TextEncoder();
  for (const line of lines) {
    const size = encoder.encode(line).length + 1;
    if ((bytes + size > IMPORT_PIECE_BYTES || part.length >= IMPORT_PIECE_LINES) && part.length) {
      pieces.push(part);
      part = [];
      bytes = 0;
    }
    part.push(line);
    bytes += size;
  }
  if (part.length) pieces.push(part);
  let stored = 0;
  let duplicates = 0;
  let lineBase = 0;
  for (const chunk of pieces) {
    const { answer } = await rest('POST', '/import', chunk.join('\n'), { type: 'application/x-ndjson' });
    if (!answer.success) {
      const where = /^line (\d+): /.exec(answer.error || '');
      const message = where ? 'line ' + (lineBase + Number(where[1])) + ': ' + answer.error.slice(where[0].length) : answer.error;
      out.textContent = `Stopped: ${message}. Stored before it: ${stored}, already there: ${duplicates}.`;
      return;
    }
    stored += answer.stored;
    duplicates += answer.duplicates;
    lineBase += chunk.length;
  }
  out.textContent = `Imported: ${stored} stored, ${duplicates} already there.`;
  clear($('results'));
}
