// The page's views beyond the first: what is done to many memories at once, a new memory, the
// overview, a memory's earlier versions, tidy, export and import. Loaded by app.js the first time one is used (loadViews), so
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
  const { answer } = await rest('GET', '/stats' + query({ weeks: $('t-by').value }));
  showView('overview');
  document.title = 'Overview · Memories';
  if (!answer.success) {
    $('overview-total').textContent = answer.error;
    return;
  }
  $('overview-total').textContent = plural(answer.total, 'memory', 'memories') + ' stored in ' + plural(answer.projects.length, 'project', 'projects') + '.';
  state.projectRows = answer.projects.map((row) => ({
    project: row.project,
    count: row.count,
    stored: row.last_stored_at || null,
    updated: row.last_updated_at || row.last_stored_at || null,
  }));
  state.total = answer.total;
  state.projectsAll = false;
  fillProjects();
  fillCounts($('by-type'), answer.types, 'type', answer.total);
  drawWeeks(answer.weeks);
  focusTitle('overview-title');
}

function drawWeeks(weeks) {
  state.weeks = weeks;
  clear($('timeline')).append(timeline(weeks));
}

// The timeline counted by the other time: the week each memory was stored in, or last changed in.
async function fillTimeline() {
  const { answer } = await rest('GET', '/stats' + query({ weeks: $('t-by').value }));
  if (answer.success) drawWeeks(answer.weeks);
}

function fillProjects() {
  const find = $('p-filter').value.trim().toLowerCase();
  const order = $('p-sort').value;
  const byChange = order === 'updated';
  let rows = state.projectRows.filter((r) => !find || String(r.project === null ? 'no project' : r.project).toLowerCase().includes(find));
  const name = (r) => (r.project === null ? '\uffff' : r.project);
  const time = (r) => String((byChange ? r.updated : r.stored) || '');
  if (order === 'name') rows.sort((a, b) => (a.project === null) - (b.project === null) || name(a).localeCompare(name(b)));
  else if (order === 'last' || byChange) rows.sort((a, b) => time(b).localeCompare(time(a)) || b.count - a.count);
  else rows.sort((a, b) => b.count - a.count || name(a).localeCompare(name(b)));
  $('p-when').textContent = byChange ? 'Last changed' : 'Latest stored';
  const shown = state.projectsAll ? rows : rows.slice(0, PROJECT_ROWS);
  const body = clear($('by-project').tBodies[0]);
  for (const row of shown) {
    const cell = el('td', { dir: 'auto' });
    const button = el('button', { type: 'button', class: 'link', text: row.project === null ? 'no project' : row.project });
    button.addEventListener('click', () => filterBy({ project: row.project === null ? NO_PROJECT : row.project }));
    cell.append(button);
    const bar = el('span', { class: 'meter' });
    bar.style.width = Math.max(1, Math.round((100 * row.count) / Math.max(1, state.total))) + '%';
    cell.append(bar);
    const when = el('td', { class: 'when' });
    const at = byChange ? row.updated : row.stored;
    if (at) when.append(el('time', { datetime: at, title: at, text: DAY_FORMAT.format(new Date(at)) }));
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
    button.addEventListener('click', () => filterBy({ [key]: row[key] === null ? NO_PROJECT : row[key] }));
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
  const counted = $('t-by').value === 'updated' ? 'last changed' : 'stored';
  chart.append(svg('title', { id: 'timeline-title' }, `Memories ${counted} per week, ${all[0].week} to ${all[all.length - 1].week}; at most ${max} in one week`));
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

// --- A memory's earlier versions, and the restore of a retired one.
async function showHistory(memory) {
  const box = clear($('history'));
  box.hidden = true;
  const { answer } = await rest('GET', `/memories/${memory.id}/revisions`);
  if (!answer.success || current !== memory || !answer.revisions.length) return;
  box.hidden = false;
  box.append(el('h2', { id: 'history-title', text: `Earlier versions (${answer.count.toLocaleString()})` }));
  const list = el('ol', { class: 'revisions' });
  for (const revision of answer.revisions) {
    const when = formatTime(revision.replaced_at);
    const text = el('pre', { class: 'revision-text', dir: 'auto', tabindex: 0, role: 'region', 'aria-label': `The version replaced ${when}`, text: revision.content });
    const restore = el('button', { type: 'button', class: 'quiet', 'aria-label': `Restore this version, replaced ${when}` }, 'Restore this version');
    restore.addEventListener('click', () => restoreRevision(memory, revision));
    list.append(el('li', { class: 'revision' },
      el('p', { class: 'meta' }, el('span', { class: 'type', text: revision.type }), timeElement(revision.updated_at, 'from '), timeElement(revision.replaced_at, 'replaced ')),
      el('details', {}, el('summary', { dir: 'auto', text: headingOf(revision.content) }), text),
      el('div', { class: 'actions' }, restore)));
  }
  box.append(list);
}

// An earlier version back as the memory's text (a change like any other: what it replaces is
// kept as a version in turn).
async function restoreRevision(memory, revision) {
  const change = { content: revision.content, type: revision.type, tags: revision.tags, project: revision.project, confidence: revision.confidence };
  const { status, answer } = await rest('PATCH', '/memories/' + memory.id, change);
  if (!answer.success) {
    toast(status === 409 && answer.conflict_id ? `Memory #${answer.conflict_id} holds that text already.` : answer.error, false);
    return;
  }
  state.shownKey = null;
  await openMemory(memory.id);
  toast('Restored the earlier version; the text it replaced is kept as a version too.', false);
  $('edit').focus();
}

async function restoreRetired() {
  if (!current) return;
  const id = current.id;
  const { status, answer } = await rest('POST', `/memories/${id}/restore`);
  const error = clear($('restore-error'));
  if (!answer.success) {
    if (status === 409 && answer.conflict_id) error.append('A live memory holds its text: ', el('a', { href: '#/m/' + answer.conflict_id, id: 'restore-conflict' }, 'memory #' + answer.conflict_id), '.');
    else error.textContent = answer.error;
    return;
  }
  state.shownKey = null;
  await openMemory(id);
  toast('Restored: it is live again.', false);
  $('edit').focus();
}

// --- Tidy: the groups of one project's memories that look like copies (the same heading line,
// or nearly the same text), two of a group compared side by side, forgotten or kept as they are.
async function openTidy(params) {
  showView('tidy');
  document.title = 'Tidy · Memories';
  if (!state.projects.length) await loadFilters();
  const select = $('tidy-project');
  const asked = params.get('no_project') === '1' ? NO_PROJECT : params.get('project') || '';
  clear(select).append(el('option', { value: '', text: 'All projects' }), el('option', { value: NO_PROJECT, text: 'No project' }));
  for (const row of state.projects) {
    if (row.project !== null) select.append(el('option', { value: row.project, text: `${row.project} (${row.count.toLocaleString()})` }));
  }
  if (asked && ![...select.options].some((o) => o.value === asked)) select.append(el('option', { value: asked, text: asked }));
  select.value = asked;
  $('tidy-by').value = params.get('by') === 'similar' ? 'similar' : 'headings';
  await showTidy();
  focusTitle('tidy-title');
}

function tidyHash() {
  const project = $('tidy-project').value;
  const none = project === NO_PROJECT;
  return '#/tidy' + query({ by: $('tidy-by').value === 'similar' ? 'similar' : '', project: none ? '' : project, no_project: none ? '1' : '' });
}

async function showTidy() {
  const hash = tidyHash();
  if (location.hash !== hash) {
    history.replaceState(null, '', hash);
    state.hash = hash;
  }
  closeCompare();
  const similar = $('tidy-by').value === 'similar';
  const project = $('tidy-project').value;
  const none = project === NO_PROJECT;
  // The headings' groups of memories without a project are among every project's.
  const params = similar ? (none ? { no_project: 'true' } : { project }) : { project: none ? '' : project };
  const { answer } = await rest('GET', (similar ? '/stats/similar' : '/stats/headings') + query(params));
  const list = clear($('tidy-list'));
  if (!answer.success) {
    list.append(el('p', { class: 'error', text: answer.error }));
    return;
  }
  const groups = none ? answer.groups.filter((g) => g.project === null) : answer.groups;
  const what = similar ? 'nearly the same text' : 'the same heading line';
  let info = groups.length ? `${plural(groups.length, 'group', 'groups')} of memories with ${what}.` : `No two memories of one project have ${what}.`;
  if (answer.kept) info += ` ${plural(answer.kept, 'group is', 'groups are')} kept as they are.`;
  if (similar && answer.more) info += ` The newest ${answer.scanned.toLocaleString()} memories were compared.`;
  $('tidy-info').textContent = info;
  let shownProject;
  groups.slice().sort((a, b) => String(a.project).localeCompare(String(b.project))).forEach((group, index) => {
    if (group.project !== shownProject) {
      shownProject = group.project;
      list.append(el('h2', { dir: 'auto', text: group.project === null ? 'No project' : group.project }));
    }
    list.append(tidyGroup(group, index, similar));
  });
}

function tidyGroup(group, index, similar) {
  const titleId = 'group-' + index;
  const title = similar ? `Nearly the same text, ${Math.round(group.similarity * 100)}% alike` : group.heading;
  const box = el('div', { class: 'group', role: 'group', 'aria-labelledby': titleId });
  const rows = el('ul');
  const first = group.memories[0];
  for (const m of group.memories) {
    const size = m.bytes < 1024 ? m.bytes + ' bytes' : (m.bytes / 1024).toFixed(1) + ' KiB';
    const row = el('li', { 'data-id': m.id }, el('a', { href: '#/m/' + m.id, text: 'memory #' + m.id }), ` · ${m.type} · ${formatTime(m.stored_at)} · ${size} `);
    const actions = el('span', { class: 'row-actions' });
    if (m !== first) {
      const compare = el('button', { type: 'button', class: 'quiet compare-button' }, `Compare with #${first.id}`);
      compare.addEventListener('click', () => openCompare(first.id, m.id));
      actions.append(compare);
    }
    const forget = el('button', { type: 'button', class: 'quiet', 'aria-label': `Forget memory #${m.id}` }, 'Forget');
    forget.addEventListener('click', () => tidyForget(m.id));
    actions.append(forget);
    row.append(actions);
    rows.append(row);
  }
  const keep = el('button', { type: 'button', class: 'keep-button', 'aria-describedby': titleId }, 'Keep them all');
  keep.addEventListener('click', () => keepGroup(group, box));
  box.append(el('h3', { id: titleId, dir: 'auto', text: title }), el('p', { class: 'meta', text: plural(group.ids.length, 'memory', 'memories') }), rows, el('div', { class: 'actions' }, keep));
  return box;
}

// Kept as it is: the group stays away until one of its memories changes.
async function keepGroup(group, box) {
  const { status, answer } = await rest('POST', '/tidy/keep', { memories: group.memories.map((m) => ({ id: m.id, updated_at: m.updated_at })) });
  if (!answer.success) {
    toast(status === 409 ? `Memory #${answer.conflict_id} changed meanwhile: the groups are read again.` : answer.error, false);
    await showTidy();
    return;
  }
  const next = box.nextElementSibling;
  box.remove();
  toast(`Kept ${plural(group.ids.length, 'memory', 'memories')} as they are: the group comes back only if one of them changes.`, false);
  const focus = next && next.querySelector('button, a');
  (focus || $('tidy-title')).focus();
}

// Forgotten as anywhere: gone from the group at once, sent once the undo time is over.
function tidyForget(id) {
  closeCompare();
  for (const row of [...$('tidy-list').querySelectorAll(`li[data-id="${id}"]`)]) {
    const group = row.closest('.group');
    row.remove();
    if (group.querySelectorAll('li').length < 2) group.remove();
  }
  startForget([id], 'memory #' + id, () => showTidy());
  $('undo').focus();
}

// --- Two memories side by side, the lines only one of them holds marked.
async function openCompare(leftId, rightId) {
  const [left, right] = await Promise.all([rest('GET', '/memories/' + leftId), rest('GET', '/memories/' + rightId)]);
  if (!left.answer.success || !right.answer.success) {
    toast((left.answer.success ? right : left).answer.error, false);
    return;
  }
  const a = left.answer.memory;
  const b = right.answer.memory;
  const ops = diffLines(a.content, b.content);
  $('compare-title').textContent = `Memory #${a.id} and memory #${b.id}`;
  const sides = clear($('compare-sides'));
  if (!ops) {
    $('compare-legend').textContent = 'Too long to compare line by line: both are shown as they are.';
    sides.append(compareSide(a, a.content.split('\n').map((text) => ({ kind: 'same', text })), 'left'), compareSide(b, b.content.split('\n').map((text) => ({ kind: 'same', text })), 'right'));
  } else {
    const same = ops.filter((o) => o.kind === 'same').length;
    const gone = ops.filter((o) => o.kind === 'del').length;
    const added = ops.filter((o) => o.kind === 'add').length;
    $('compare-legend').textContent = `${plural(same, 'line', 'lines')} the same; ${plural(gone, 'line', 'lines')} only in #${a.id} (struck through), ${plural(added, 'line', 'lines')} only in #${b.id} (underlined).`;
    sides.append(compareSide(a, ops.filter((o) => o.kind !== 'add'), 'left'), compareSide(b, ops.filter((o) => o.kind !== 'del'), 'right'));
  }
  $('compare').hidden = false;
  $('compare').focus();
}

function compareSide(memory, lines, side) {
  const text = el('div', { class: 'side-text', tabindex: 0, role: 'region', 'aria-label': `The text of memory #${memory.id}`, dir: 'auto' });
  for (const line of lines) {
    const tag = line.kind === 'del' ? 'del' : line.kind === 'add' ? 'ins' : 'span';
    text.append(el(tag, { class: 'line' }, line.text || '\u00a0'));
  }
  const forget = el('button', { type: 'button', class: 'danger' }, `Forget #${memory.id}`);
  forget.addEventListener('click', () => tidyForget(memory.id));
  return el('div', { class: 'side ' + side },
    el('h3', {}, el('a', { href: '#/m/' + memory.id, text: `#${memory.id}` }), ` · ${memory.type} · `, timeElement(memory.updated_at || memory.stored_at)),
    text, el('div', { class: 'actions' }, forget));
}

function closeCompare() {
  $('compare').hidden = true;
  clear($('compare-sides'));
}

// The lines of `a` and `b` as the longest run they share and what each holds besides
// (same, del: only in a, add: only in b), in order; null past 4 million line pairs.
function diffLines(a, b) {
  const x = a.split('\n');
  const y = b.split('\n');
  const n = x.length;
  const m = y.length;
  if ((n + 1) * (m + 1) > 4e6) return null;
  const width = m + 1;
  const common = new Uint32Array((n + 1) * width);
  for (let i = n - 1; i >= 0; i--) {
    for (let j = m - 1; j >= 0; j--) {
      common[i * width + j] = x[i] === y[j] ? common[(i + 1) * width + j + 1] + 1 : Math.max(common[(i + 1) * width + j], common[i * width + j + 1]);
    }
  }
  const ops = [];
  let i = 0;
  let j = 0;
  while (i < n && j < m) {
    if (x[i] === y[j]) {
      ops.push({ kind: 'same', text: x[i++] });
      j++;
    } else if (common[(i + 1) * width + j] >= common[i * width + j + 1]) {
      ops.push({ kind: 'del', text: x[i++] });
    } else {
      ops.push({ kind: 'add', text: y[j++] });
    }
  }
  while (i < n) ops.push({ kind: 'del', text: x[i++] });
  while (j < m) ops.push({ kind: 'add', text: y[j++] });
  return ops;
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
