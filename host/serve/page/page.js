// The register's page: sign-in, a new export, the clerk's exports with their progress, the close
// and the download. It talks only to the service that served it (the page's session cookie, and
// its token in X-CSRF-Token on every request that changes something).
'use strict';

const TEXTS = {
  bg: {
    'title': 'Регистър на документите',
    'signout': 'Изход',
    'signin': 'Вход',
    'user': 'Потребител',
    'password': 'Парола',
    'signin-button': 'Влез',
    'new-export': 'Нов регистър',
    'export-title': 'Заглавие',
    'registered': 'Регистрирани',
    'from': 'от',
    'to': 'до',
    'unfinished': 'Само неприключените',
    'overdue': 'Само просрочените',
    'format': 'Формат',
    'start': 'Експортирай',
    'mine': 'Моите регистри',
    'none': 'Още няма.',
    'queued': 'Чака на опашката, място {0}',
    'running': 'Документ {0} от {1}',
    'starting': 'Започва…',
    'saving': 'Записване на книгата…',
    'saved': 'Записана',
    'stopped': 'Затворена преди края',
    'failed': 'Неуспешна',
    'close': 'Затвори книгата',
    'download': 'Изтегли {0}',
    'remove': 'Премахни',
    'progress': 'Напредък на {0}',
    'untitled': 'Регистър от {0}',
    'signed-in': 'Влязохте като {0}.',
    'signed-out': 'Излязохте.',
    'started': 'Регистърът е поставен за изпълнение.',
    'now-saved': '„{0}“ е записан и може да бъде изтеглен.',
    'now-stopped': '„{0}“ е затворен; записаните дотук редове могат да бъдат изтеглени.',
    'now-failed': '„{0}“ не бе записан.',
    'wrong': 'Грешно име или парола.',
    'offline': 'Услугата не отговаря. Опитайте отново.',
    'expired': 'Сесията изтече. Влезте отново.',
  },
  en: {
    'title': 'Document register',
    'signout': 'Sign out',
    'signin': 'Sign in',
    'user': 'User',
    'password': 'Password',
    'signin-button': 'Sign in',
    'new-export': 'New register',
    'export-title': 'Title',
    'registered': 'Registered',
    'from': 'from',
    'to': 'to',
    'unfinished': 'Only the unfinished',
    'overdue': 'Only the overdue',
    'format': 'Format',
    'start': 'Export',
    'mine': 'My registers',
    'none': 'None yet.',
    'queued': 'Waiting in the queue, place {0}',
    'running': 'Document {0} of {1}',
    'starting': 'Starting…',
    'saving': 'Saving the workbook…',
    'saved': 'Saved',
    'stopped': 'Closed before the end',
    'failed': 'Failed',
    'close': 'Close the workbook',
    'download': 'Download {0}',
    'remove': 'Remove',
    'progress': 'Progress of {0}',
    'untitled': 'Register of {0}',
    'signed-in': 'Signed in as {0}.',
    'signed-out': 'Signed out.',
    'started': 'The register is queued.',
    'now-saved': '“{0}” is saved and can be downloaded.',
    'now-stopped': '“{0}” was closed; the rows written so far can be downloaded.',
    'now-failed': '“{0}” was not saved.',
    'wrong': 'Wrong name or password.',
    'offline': 'The service does not answer. Try again.',
    'expired': 'The session has expired. Sign in again.',
  },
};

let language = 'bg';
let csrf = '';
let poll = null;
const seen = new Map();  // export id → the state last shown

const $ = (id) => document.getElementById(id);

function t(key, ...values) {
  const text = (TEXTS[language] || TEXTS.bg)[key] || key;
  return text.replace(/\{(\d)\}/g, (_, n) => String(values[Number(n)]));
}

function announce(text) { $('status').textContent = text; }

function translatePage() {
  document.documentElement.lang = language;
  for (const element of document.querySelectorAll('[data-t]')) element.textContent = t(element.dataset.t);
  document.title = t('title');
}

async function api(method, path, body) {
  const headers = { 'X-Docreg-Page': '1' };
  if (method !== 'GET') headers['X-CSRF-Token'] = csrf;
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  const response = await fetch(path, {
    method, headers, credentials: 'same-origin', cache: 'no-store',
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  let data = null;
  if (response.status !== 204) {
    try { data = await response.json(); } catch (e) { data = null; }
  }
  return { status: response.status, data: data || {} };
}

function show(signedIn, user) {
  $('signin').hidden = signedIn;
  $('export').hidden = !signedIn;
  $('list').hidden = !signedIn;
  $('who').hidden = !signedIn;
  $('user').textContent = user || '';
}

async function loadSession() {
  const { status, data } = await api('GET', '/api/session');
  if (status !== 200) { announce(t('offline')); return; }
  language = data.language === 'en' ? 'en' : 'bg';
  translatePage();
  $('registry').textContent = data.registry || '';
  csrf = data.csrf || '';
  show(Boolean(data.user), data.user);
  if (data.user) refresh(); else $('signin-user').focus();
}

function signedOut(text) {
  stopPolling();
  show(false, '');
  $('exports').textContent = '';
  seen.clear();
  announce(text);
  loadSession();
}

async function signIn(event) {
  event.preventDefault();
  $('signin-error').textContent = '';
  const user = $('signin-user').value;
  const password = $('signin-password').value;
  let result;
  try {
    result = await api('POST', '/api/session', { user, password });
  } catch (e) {
    $('signin-error').textContent = t('offline');
    return;
  }
  $('signin-password').value = '';
  if (result.status !== 200) {
    $('signin-error').textContent = result.status === 401 ? t('wrong') : (result.data.error || t('offline'));
    if (result.status === 403) loadSession();
    $('signin-password').focus();
    return;
  }
  csrf = result.data.csrf;
  show(true, result.data.user);
  announce(t('signed-in', result.data.user));
  $('export-title').focus();
  refresh();
}

async function signOut() {
  await api('DELETE', '/api/session');
  signedOut(t('signed-out'));
}

async function startExport(event) {
  event.preventDefault();
  $('export-error').textContent = '';
  const body = {
    format: document.querySelector('input[name=format]:checked').value,
    title: $('export-title').value,
    unfinished: $('export-unfinished').checked,
    overdue: $('export-overdue').checked,
  };
  if ($('export-from').value) body.from = $('export-from').value;
  if ($('export-to').value) body.to = $('export-to').value;
  let result;
  try {
    result = await api('POST', '/api/exports', body);
  } catch (e) {
    $('export-error').textContent = t('offline');
    return;
  }
  if (result.status === 401) { signedOut(t('expired')); return; }
  if (result.status !== 202) {
    $('export-error').textContent = result.data.error || t('offline');
    return;
  }
  announce(t('started'));
  refresh();
}

function nameOf(e) { return e.title || t('untitled', e.created.replace('T', ' ')); }

function stateText(e) {
  switch (e.state) {
    case 'queued': return t('queued', e.place);
    case 'running': return e.total > 0 ? t('running', e.done, e.total) : t('starting');
    case 'saving': return t('saving');
    case 'saved': return t('saved');
    case 'stopped': return t('stopped');
    default: return t('failed');
  }
}

function button(text, handler, secondary) {
  const b = document.createElement('button');
  b.type = 'button';
  b.textContent = text;
  if (secondary) b.className = 'secondary';
  b.addEventListener('click', handler);
  return b;
}

// One export's item. It is made again only when the export's state changes; in between its
// texts and its progress bar change in place, so that a screen reader and the keyboard's focus
// keep their place while the documents are counted.
function item(e) {
  const li = document.createElement('li');
  li.id = 'export-' + e.id;
  li.dataset.state = e.state + (e.workbook ? '+' : '');
  const heading = document.createElement('h3');
  heading.textContent = nameOf(e) + ' (.' + e.format + ')';
  li.append(heading);
  const state = document.createElement('p');
  state.className = 'state';
  li.append(state);
  if (e.state === 'running' || e.state === 'saving' || e.state === 'queued') {
    const bar = document.createElement('progress');
    bar.setAttribute('aria-label', t('progress', nameOf(e)));
    li.append(bar);
  }
  const message = document.createElement('p');
  message.className = 'message' + (e.state === 'failed' ? ' error' : '');
  li.append(message);
  const actions = document.createElement('div');
  actions.className = 'actions';
  if (e.state === 'running' || e.state === 'saving') {
    actions.append(button(t('close'), () => closeExport(e.id)));
  }
  if (e.workbook) {
    const link = document.createElement('a');
    link.className = 'download';
    link.href = '/api/exports/' + e.id + '/workbook';
    link.textContent = t('download', e.name);
    link.setAttribute('download', e.name);
    actions.append(link);
  }
  if (e.state !== 'running' && e.state !== 'saving') {
    actions.append(button(t('remove'), () => removeExport(e.id), true));
  }
  li.append(actions);
  update(li, e);
  return li;
}

// The texts and the bar of an item, as the export stands now.
function update(li, e) {
  const state = li.querySelector('.state');
  if (state.textContent !== stateText(e)) state.textContent = stateText(e);
  const bar = li.querySelector('progress');
  if (bar) {
    bar.max = Math.max(e.total, 1);
    if (e.state === 'running' && e.total > 0) bar.value = e.done;
    else if (e.state === 'saving') bar.value = bar.max;
    else bar.removeAttribute('value');
  }
  const message = li.querySelector('.message');
  if (message.textContent !== (e.message || '')) message.textContent = e.message || '';
  message.hidden = !e.message;
}

function tell(e) {
  const before = seen.get(e.id);
  seen.set(e.id, e.state);
  if (before === undefined || before === e.state) return;
  if (e.state === 'saved') announce(t('now-saved', nameOf(e)));
  else if (e.state === 'stopped') announce(t('now-stopped', nameOf(e)));
  else if (e.state === 'failed') announce(t('now-failed', nameOf(e)));
}

async function refresh() {
  let result;
  try {
    result = await api('GET', '/api/exports');
  } catch (e) {
    announce(t('offline'));
    schedule(5000);
    return;
  }
  if (result.status === 401) { signedOut(t('expired')); return; }
  const list = result.data.exports || [];
  const ul = $('exports');
  const wanted = new Set(list.map((e) => 'export-' + e.id));
  for (const li of [...ul.children]) if (!wanted.has(li.id)) li.remove();
  let before = ul.firstElementChild;  // the newest first: the list in the answer's order
  for (const e of list) {
    let li = document.getElementById('export-' + e.id);
    if (li && li.dataset.state !== e.state + (e.workbook ? '+' : '')) {
      // A new state: the item anew, the focus on its first control if it had the focus.
      const focused = li.contains(document.activeElement);
      const fresh = item(e);
      li.replaceWith(fresh);
      if (focused) {
        const control = fresh.querySelector('a, button');
        if (control) control.focus();
      }
      li = fresh;
    } else if (li) {
      update(li, e);
    } else {
      li = item(e);
      ul.insertBefore(li, before);
    }
    before = li.nextElementSibling;
    tell(e);
  }
  $('none').hidden = list.length > 0;
  const busy = list.some((e) => e.state === 'queued' || e.state === 'running' || e.state === 'saving');
  schedule(busy ? 700 : 0);
}

function stopPolling() { if (poll) { clearTimeout(poll); poll = null; } }
function schedule(ms) {
  stopPolling();
  if (ms > 0) poll = setTimeout(refresh, ms);
}

async function closeExport(id) {
  const result = await api('DELETE', '/api/exports/' + id);
  if (result.status === 401) { signedOut(t('expired')); return; }
  refresh();
}

async function removeExport(id) {
  const result = await api('DELETE', '/api/exports/' + id);
  if (result.status === 401) { signedOut(t('expired')); return; }
  seen.delete(id);
  refresh();
  $('export-title').focus();
}

document.addEventListener('DOMContentLoaded', () => {
  $('signin').addEventListener('submit', signIn);
  $('export').addEventListener('submit', startExport);
  $('signout').addEventListener('click', signOut);
  loadSession().catch(() => announce(t('offline')));
});
