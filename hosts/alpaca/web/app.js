// tavo-alpaca's page: every wheel (at /) or one (at /setup/v1/filterwheel/N/setup),
// driven through the server's Alpaca API and its settings endpoint only.
'use strict';

const FAST_POLL_MS = 250; // while a wheel moves or is being looked for
const IDLE_POLL_MS = 1000;
const REQUEST_TIMEOUT_MS = 5000; // a server that takes longer counts as not answering
const LETTERS = 'ABCDEFGHIJK'.split('');
const SVG = 'http://www.w3.org/2000/svg';
// The drawing's geometry, in the units of its viewBox: slots on a circle round CENTRE.
const CENTRE = 100;
const SLOT_RING = 66;
const SLOT_SIZE = 16;
const NAME_RING = 90;

let transaction = 0;

// The page is an Alpaca client of its own, one per tab (kept over a reload of the tab):
// the wheel counts its hold apart from every other client's.
function tabClientId() {
  const fresh = () => String(1 + Math.floor(Math.random() * 0xfffffffe));
  try {
    let id = sessionStorage.getItem('tavo-client-id');
    if (!id) {
      id = fresh();
      sessionStorage.setItem('tavo-client-id', id);
    }
    return id;
  } catch (e) {
    return fresh(); // storage refused: a new client for this visit
  }
}
const CLIENT_ID = tabClientId();

function pad(n) { return String(n).padStart(2, '0'); }

// "20:31" or "20:31:05", in the browser's time zone.
function clockText(date, seconds) {
  const text = `${pad(date.getHours())}:${pad(date.getMinutes())}`;
  return seconds ? `${text}:${pad(date.getSeconds())}` : text;
}

// Assigns only what changed, so that live regions and focus are left alone.
function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

// ----- theme and brightness -----------------------------------------------------

function remembered(key, fallback) {
  try {
    return localStorage.getItem(key) || fallback;
  } catch (e) {
    return fallback; // storage refused: the switches still work for this visit
  }
}

function remember(key, value) {
  try {
    localStorage.setItem(key, value);
  } catch (e) { /* as above */ }
}

function setTheme(night) {
  document.documentElement.dataset.theme = night ? 'night' : 'day';
  document.getElementById('theme').setAttribute('aria-pressed', String(night));
  document.querySelector('.brightness').hidden = !night;
  remember('tavo-theme', night ? 'night' : 'day');
}

function setBrightness(step) {
  document.documentElement.dataset.brightness = step;
  document.getElementById('brightness').value = step;
  remember('tavo-brightness', step);
}

function initView() {
  setTheme(remembered('tavo-theme', 'day') === 'night');
  const step = remembered('tavo-brightness', '2');
  setBrightness(['1', '2', '3', '4'].includes(step) ? step : '2');
  document.getElementById('theme').addEventListener('click', () =>
    setTheme(document.documentElement.dataset.theme !== 'night'));
  document.getElementById('brightness').addEventListener('change', (e) =>
    setBrightness(e.currentTarget.value));
}

// ----- the server: answering or not ----------------------------------------------

class RequestError extends Error {}
class NotAnswering extends Error {}

// Whether the server answers, for the whole page: a banner while it does not, and
// every card greyed, until a request gets through again.
class Link {
  constructor() {
    this.since = null;
    this.cards = [];
    this.poller = null; // set once the cards are shown
  }

  get lost() { return this.since !== null; }

  failed() {
    if (this.lost) return;
    this.since = new Date();
    const banner = document.getElementById('banner');
    banner.textContent = `server not answering since ${clockText(this.since, true)} — retrying`;
    banner.hidden = false;
    this.cards.forEach((c) => c.render());
  }

  answered() {
    if (!this.lost) return;
    this.since = null;
    document.getElementById('banner').hidden = true;
    this.cards.forEach((c) => c.render());
  }

  async fetch(url, init = {}) {
    let response;
    try {
      response = await fetch(url, { cache: 'no-store', ...init, signal: AbortSignal.timeout(REQUEST_TIMEOUT_MS) });
    } catch (e) {
      this.failed();
      throw new NotAnswering(e.message);
    }
    this.answered();
    return response;
  }

  async json(url, init) {
    const response = await this.fetch(url, init);
    if (!response.ok) {
      throw new RequestError(`${response.status}: ${(await response.text()).trim()}`);
    }
    return response.json();
  }

  alpacaPut(n, member, params) {
    transaction += 1;
    const body = new URLSearchParams({ ClientID: CLIENT_ID, ClientTransactionID: transaction, ...params });
    return this.json(`/api/v1/filterwheel/${n}/${member}`, { method: 'PUT', body });
  }

  action(n, name) {
    return this.alpacaPut(n, 'action', { Action: name, Parameters: '' });
  }
}

// ----- one wheel: what it is doing, in words ------------------------------------

// The card's first line and what goes with it: { words, clear, help }.
function stateWords(card) {
  const info = card.info;
  if (!info) return { words: 'reading the wheel…' };
  const slot = (i) => `slot ${i + 1} (${card.slotName(i)})`;
  if (info.Connected) {
    if (card.moving) {
      if (info.Homing) return { words: `homing to ${slot(0)}` };
      return { words: info.Target >= 0 ? `moving to ${slot(info.Target)}` : 'moving' };
    }
    if (card.failure) return { words: `failed: ${card.failure} —`, clear: true };
    const p = card.position;
    return { words: p >= 0 ? `at ${slot(p)}` : 'position unknown' };
  }
  // Why a wheel asked for is not connected stays until the state changes; a wheel
  // that stopped answering is looked for, one that failed to connect is not.
  const absent = info.Absent;
  if (absent) {
    const since = ` (since ${clockText(new Date(absent.Since), false)})`;
    if (absent.Kind === 'cannot-open') {
      return { words: `cannot open the wheel: no permission or in use — is the udev rule installed?${since}`, help: true };
    }
    const looking = info.LookingFor ? ': looking for it' : '';
    if (absent.Kind === 'not-found') return { words: `wheel not found${looking}${since}` };
    return { words: `wheel unplugged${looking}${since}` };
  }
  if (info.LookingFor) return { words: 'connecting…' };
  return { words: 'not connected' };
}

class WheelCard {
  constructor(device, link) {
    this.n = device.DeviceNumber;
    this.link = link;
    this.info = null; // the last WheelInfo
    this.names = []; // the last names read, kept while disconnected
    this.letter = null; // the wheel letter those names are of
    this.drawn = ''; // what the slots were built for ("count/names")
    this.position = -1; // Alpaca position, -1 when moving or not known
    this.moving = false;
    this.failure = null;
    this.requestError = null;
    this.busy = false;
    this.refreshes = 0; // refreshes started; only the latest one's answers are shown
    this.updated = null; // when the state shown was read
    this.handAngle = null;
    this.setupLoadedFor = null; // "count/letter" the setup form was filled for
    this.el = document.getElementById('wheel-card').content.firstElementChild.cloneNode(true);
    const id = `wheel-${this.n}`;
    this.el.id = id;
    const title = this.el.querySelector('.wheel-name');
    title.id = `${id}-title`;
    title.textContent = device.DeviceName;
    this.el.setAttribute('aria-labelledby', title.id);
    for (const label of this.el.querySelectorAll('label[data-for]')) {
      const control = label.parentElement.querySelector('[data-name]');
      control.id = `${id}-${label.dataset.for}`;
      label.htmlFor = control.id;
      const error = label.parentElement.querySelector('.field-error');
      error.id = `${control.id}-error`;
      control.setAttribute('aria-describedby', error.id);
    }
    const select = this.el.querySelector('[data-name="Letter"]');
    for (const letter of LETTERS) select.add(new Option(letter, letter));
    this.field('number').textContent = String(this.n);
    this.dial = this.el.querySelector('.dial');
    this.button('connect').addEventListener('click', () => this.toggleConnection());
    this.button('home').addEventListener('click', (e) =>
      this.command(() => this.holding(() => link.action(this.n, 'Home')), 'home', e.currentTarget));
    this.button('clear').addEventListener('click', (e) =>
      this.command(() => this.holding(() => link.action(this.n, 'ClearError')), null, e.currentTarget));
    this.field('help').addEventListener('click', () => {
      document.getElementById('help-open').open = true; // then followed to it
    });
    this.el.querySelector('form').addEventListener('submit', (event) => {
      event.preventDefault();
      if (!this.link.lost) this.saveSetup();
    });
  }

  field(name) { return this.el.querySelector(`[data-field="${name}"]`); }
  button(name) { return this.el.querySelector(`[data-action="${name}"]`); }

  slotName(i) { return this.names[i] || `Filter ${i + 1}`; }

  get count() {
    return this.info && this.info.FilterCount > 0 ? this.info.FilterCount : 0;
  }

  // Whether the card wants the fast poll: a motion, or a wheel being looked for.
  get fast() { return !!(this.info && (this.info.LookingFor || this.moving)); }

  async refresh() {
    const link = this.link;
    const mine = ++this.refreshes;
    try {
      // The settings first: for a wheel never described, they make the server look at
      // it, so that the slot count is known from the first state on.
      if (this.setupLoadedFor === null) {
        await this.loadSetup();
        this.setupLoadedFor = 'first';
      }
      const info = JSON.parse((await link.action(this.n, 'WheelInfo')).Value);
      let [moving, failure, at] = [false, null, -1];
      if (info.Connected) {
        // Position and names as every connected client reads them, also for a wheel
        // that another client holds (this tab's id holds nothing until it commands).
        const key = `${info.FilterCount}/${info.Letter}`;
        if (this.names.length !== info.FilterCount || this.letter !== info.Letter) {
          this.names = info.Names;
          this.letter = info.Letter;
        }
        if (this.setupLoadedFor !== key) {
          await this.loadSetup();
          this.setupLoadedFor = key;
        }
        failure = info.MotionFailure;
        moving = !failure && info.Position === -1;
        at = info.Position >= 0 ? info.Position : -1;
      }
      // Taken only once every request of this refresh was answered, and only when no
      // later refresh (after a command) started meanwhile.
      if (mine !== this.refreshes) return;
      [this.info, this.moving, this.failure, this.position] = [info, moving, failure, at];
      this.updated = new Date();
      this.requestError = null;
    } catch (e) {
      if (mine !== this.refreshes) return;
      if (!(e instanceof NotAnswering)) this.requestError = e.message;
    }
    this.render();
  }

  // ----- what is shown ------------------------------------------------------------

  render() {
    const info = this.info || {};
    const stale = this.link.lost;
    const state = stateWords(this);
    setText(this.field('words'), state.words);
    this.button('clear').hidden = !state.clear;
    this.field('help').hidden = !state.help;
    this.el.classList.toggle('stale', stale);
    const note = this.field('stale');
    note.hidden = !stale;
    setText(note, stale && this.updated
      ? `last known state, read at ${clockText(this.updated, true)}: the server does not answer`
      : stale ? 'the server does not answer' : '');
    const failure = this.field('failure');
    failure.hidden = !this.requestError;
    setText(failure, this.requestError ? `Request failed: ${this.requestError}` : '');

    const status = info.Status || {};
    const raw = (v) => (v === undefined || v === null ? '–' : String(v));
    setText(this.field('serial'), info.Serial || (this.info ? '(none)' : '–'));
    setText(this.field('version'), info.Version || 'unknown');
    setText(this.field('count'), this.count ? String(this.count) : 'unknown');
    setText(this.field('alpaca'), info.Connected ? String(this.moving ? -1 : this.position) : '–');
    setText(this.field('connection'),
      info.Connected ? 'connected' : info.LookingFor ? 'connecting…' : 'disconnected');
    setText(this.button('connect'), info.Connected || info.LookingFor ? 'Disconnect' : 'Connect');
    setText(this.field('flag1'), raw(status.Flag1));
    setText(this.field('flag2'), raw(status.Flag2));
    setText(this.field('flag3'), raw(status.Flag3));
    setText(this.field('rawpos'), raw(status.Position));
    setText(this.field('sbyte5'), raw(status.Byte5));
    const d = info.Description || {};
    setText(this.field('dbyte5'), d.Byte5 ? `${d.Byte5} ('${String.fromCharCode(d.Byte5)}')` : raw(d.Byte5));
    setText(this.field('dbyte6'), raw(d.Byte6));

    this.buildSlots();
    this.drawState();
    this.enable();
  }

  // Where the drawing marks the wheel: while it moves, the slot its status reports (so
  // the marker travels), else its position. -1: nowhere.
  markedSlot() {
    const info = this.info;
    if (!info || !info.Connected) return -1;
    if (this.moving || this.failure) {
      const p = info.Status ? info.Status.Position - 1 : -1;
      return p >= 0 && p < this.count ? p : -1;
    }
    return this.position;
  }

  drawState() {
    const info = this.info || {};
    const marked = this.markedSlot();
    const target = this.moving ? (info.Homing ? 0 : info.Target) : -1;
    const jammed = !this.moving && this.failure ? marked : -1;
    this.dial.querySelectorAll('.slot').forEach((g, i) => {
      g.classList.toggle('current', i === marked && jammed < 0);
      g.classList.toggle('target', i === target);
      g.classList.toggle('jammed', i === jammed);
    });
    this.dial.classList.toggle('unknown', marked < 0);
    this.dial.dataset.marked = String(marked + 1);
    this.dial.dataset.target = String(target + 1);
    if (marked >= 0) {
      // The shortest turn from where the hand points now, so that it never spins round.
      const angle = (marked * 360) / this.count;
      if (this.handAngle === null) {
        this.handAngle = angle;
      } else {
        const turn = ((((angle - this.handAngle) % 360) + 540) % 360) - 180;
        this.handAngle += turn;
      }
      this.dial.querySelector('.hand').style.transform = `rotate(${this.handAngle}deg)`;
    }
    const centre = this.dial.querySelector('.centre');
    const name = this.dial.querySelector('.centre-name');
    if (!info.Connected) {
      setText(centre, '–');
      setText(name, info.LookingFor ? 'looking' : 'not connected');
    } else if (this.moving) {
      setText(centre, target >= 0 ? `→ ${target + 1}` : '→');
      setText(name, target >= 0 ? this.slotName(target) : 'moving');
    } else if (this.failure) {
      setText(centre, '✕');
      setText(name, 'failed');
    } else {
      setText(centre, this.position >= 0 ? String(this.position + 1) : '?');
      setText(name, this.position >= 0 ? this.slotName(this.position) : 'unknown');
    }
  }

  // The slot buttons and the drawing's slots, rebuilt only when the slots change.
  buildSlots() {
    const count = this.count;
    const names = Array.from({ length: count }, (_, i) => this.slotName(i));
    const drawn = `${count}/${names.join('\u0000')}`;
    if (drawn === this.drawn) return;
    this.drawn = drawn;
    const group = this.el.querySelector('.slots');
    group.replaceChildren();
    const slots = this.dial.querySelector('.slots-drawn');
    slots.replaceChildren();
    names.forEach((name, i) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.textContent = name;
      b.dataset.slot = String(i + 1);
      b.setAttribute('aria-label', `Slot ${i + 1}: ${name}`);
      b.addEventListener('click', () => this.moveTo(i, b));
      group.append(b);
      slots.append(this.drawSlot(i, count, name));
    });
  }

  drawSlot(i, count, name) {
    const angle = (2 * Math.PI * i) / count;
    const sin = Math.sin(angle);
    const cos = Math.cos(angle);
    const x = CENTRE + SLOT_RING * sin;
    const y = CENTRE - SLOT_RING * cos;
    const el = (tag, attributes, text) => {
      const e = document.createElementNS(SVG, tag);
      for (const [k, v] of Object.entries(attributes)) e.setAttribute(k, String(v));
      if (text !== undefined) e.textContent = text;
      return e;
    };
    // Named by its title (a tooltip too), which says what a click does.
    const g = el('g', { class: 'slot', 'data-slot': i + 1, tabindex: 0, role: 'button' });
    g.append(el('title', {}, `Move to slot ${i + 1} (${name})`));
    g.append(el('circle', { cx: x, cy: y, r: SLOT_SIZE }));
    g.append(el('text', { class: 'number', x, y: y + 5, 'text-anchor': 'middle' }, String(i + 1)));
    const arm = SLOT_SIZE * 0.55;
    g.append(el('line', { class: 'jam', x1: x - arm, y1: y - arm, x2: x + arm, y2: y + arm }));
    g.append(el('line', { class: 'jam', x1: x - arm, y1: y + arm, x2: x + arm, y2: y - arm }));
    const anchor = sin > 0.3 ? 'start' : sin < -0.3 ? 'end' : 'middle';
    const nx = CENTRE + NAME_RING * sin;
    const ny = CENTRE - NAME_RING * cos + (Math.abs(sin) > 0.3 ? 4 : cos > 0 ? 2 : 8);
    g.append(el('text', { class: 'name', x: nx, y: ny, 'text-anchor': anchor }, name));
    g.addEventListener('click', () => this.moveTo(i, g));
    g.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' || e.key === ' ') {
        e.preventDefault();
        this.moveTo(i, g);
      }
    });
    return g;
  }

  moveTo(i, control) {
    this.command(() => this.holding(() => this.link.alpacaPut(this.n, 'position', { Position: String(i) })), i, control);
  }

  // Runs a command on a wheel that another client may hold: this tab takes a hold of its
  // own first (the wheel is open already, so nothing else changes).
  async holding(run) {
    if (this.info && !this.info.Held) {
      const held = await this.link.alpacaPut(this.n, 'connected', { Connected: 'true' });
      if (held.ErrorNumber !== 0) return held;
      this.info = { ...this.info, Held: true };
    }
    return run();
  }

  // aria-disabled rather than disabled: a disabled button loses the keyboard focus.
  enable() {
    const answering = !this.link.lost;
    const connected = !!(this.info && this.info.Connected) && answering;
    const idle = connected && !this.moving && !this.busy;
    const set = (b, on) => b.setAttribute('aria-disabled', String(!on));
    this.el.querySelectorAll('.slots button, .dial .slot').forEach((b) => set(b, idle));
    // Greyed while it cannot be used at all; during a motion the names stay as they
    // are, to be read from across the room, and only the clicks are off.
    this.dial.classList.toggle('disabled', !connected);
    this.dial.classList.toggle('locked', connected && !idle);
    set(this.button('home'), idle);
    set(this.button('clear'), connected && !this.busy);
    set(this.button('connect'), answering && !this.busy);
    set(this.el.querySelector('.setup button[type="submit"]'), answering);
    this.el.querySelectorAll('.setup input, .setup select').forEach((c) => { c.disabled = !answering; });
    const marked = this.markedSlot();
    this.el.querySelectorAll('.slots button').forEach((b, i) =>
      b.setAttribute('aria-current', String(i === marked && !this.moving)));
  }

  static usable(control) { return control.getAttribute('aria-disabled') !== 'true'; }

  // Runs a PUT; a move (`motion` its slot) or a home (`motion` 'home') shows "moving"
  // at once, since the wheel has accepted it.
  async command(run, motion, control) {
    const moves = motion !== null;
    if (control && !WheelCard.usable(control)) return;
    this.busy = true;
    this.enable();
    try {
      const answer = await run();
      if (answer.ErrorNumber !== 0) {
        this.requestError = answer.ErrorMessage;
      } else if (moves) {
        this.moving = true;
        const home = motion === 'home';
        this.info = { ...this.info, Homing: home, Target: home ? 0 : motion };
        this.failure = null;
        this.requestError = null;
      }
    } catch (e) {
      if (!(e instanceof NotAnswering)) this.requestError = e.message;
    }
    this.busy = false;
    this.render();
    await this.refresh();
    if (this.link.poller) this.link.poller.hurry();
  }

  async toggleConnection() {
    if (!WheelCard.usable(this.button('connect'))) return;
    const on = this.button('connect').textContent === 'Connect';
    setText(this.field('connection'), on ? 'connecting…' : 'disconnecting…');
    // The page's Disconnect closes the wheel for every client: it releases all their holds.
    const release = async () => {
      const response = await this.link.fetch(`/setup/v1/filterwheel/${this.n}/disconnect`, { method: 'PUT' });
      if (!response.ok) throw new RequestError(`${response.status}: ${(await response.text()).trim()}`);
      return { ErrorNumber: 0 };
    };
    await this.command(() => (on ? this.link.alpacaPut(this.n, 'connected', { Connected: 'true' }) : release()), null);
  }

  // ----- setup --------------------------------------------------------------------

  settingsUrl() { return `/setup/v1/filterwheel/${this.n}/settings`; }

  async loadSetup() {
    const setup = await this.link.json(this.settingsUrl());
    this.el.querySelector('[data-name="Letter"]').value = setup.Letter;
    this.el.querySelector('[data-name="DeviceNumber"]').value = String(setup.DeviceNumber);
    const list = this.el.querySelector('.offset-list');
    list.replaceChildren();
    setup.FocusOffsets.forEach((offset, i) => {
      const label = document.createElement('label');
      const input = document.createElement('input');
      input.type = 'text';
      input.inputMode = 'numeric';
      input.id = `wheel-${this.n}-offset-${i + 1}`;
      input.value = String(offset);
      input.dataset.offset = String(i);
      input.disabled = this.link.lost;
      input.setAttribute('aria-describedby', `wheel-${this.n}-offsets-error`);
      label.htmlFor = input.id;
      label.append(`Slot ${i + 1}${this.names[i] ? ` (${this.names[i]})` : ''}`, input);
      list.append(label);
    });
    this.el.querySelector('[data-error="FocusOffsets"]').id = `wheel-${this.n}-offsets-error`;
    if (!setup.FocusOffsets.length) {
      list.textContent = 'Connect the wheel to set its focus offsets.';
    }
  }

  showErrors(errors) {
    for (const el of this.el.querySelectorAll('[data-error]')) {
      el.textContent = errors[el.dataset.error] || '';
    }
    this.el.querySelector('[data-name="Letter"]').setAttribute('aria-invalid', String(!!errors.Letter));
    this.el.querySelector('[data-name="DeviceNumber"]').setAttribute('aria-invalid', String(!!errors.DeviceNumber));
    this.el.querySelectorAll('[data-offset]').forEach((input) =>
      input.setAttribute('aria-invalid', String(!!errors.FocusOffsets)));
  }

  async saveSetup() {
    const saved = this.field('saved');
    saved.textContent = 'saving…';
    const params = {
      Letter: this.el.querySelector('[data-name="Letter"]').value,
      DeviceNumber: this.el.querySelector('[data-name="DeviceNumber"]').value.trim(),
    };
    const offsets = [...this.el.querySelectorAll('[data-offset]')].map((i) => i.value.trim());
    if (offsets.length) params.FocusOffsets = offsets.join(',');
    try {
      const response = await this.link.fetch(this.settingsUrl(), { method: 'PUT', body: new URLSearchParams(params) });
      const type = response.headers.get('Content-Type') || '';
      if (!type.startsWith('application/json')) {
        throw new RequestError(`${response.status}: ${(await response.text()).trim()}`);
      }
      const answer = await response.json();
      if (!answer.ok) {
        this.showErrors(answer.errors || {});
        saved.textContent = 'not saved: see the reasons above';
        return;
      }
      this.showErrors({});
      saved.textContent = 'saved';
      if (answer.DeviceNumber !== this.n) {
        const single = document.getElementById('wheels').dataset.device !== '';
        if (single) {
          window.location.assign(`/setup/v1/filterwheel/${answer.DeviceNumber}/setup`);
          return;
        }
        this.n = answer.DeviceNumber;
        this.field('number').textContent = String(this.n);
      }
      this.setupLoadedFor = null;
      this.names = [];
      await this.refresh();
    } catch (e) {
      saved.textContent = e instanceof NotAnswering ? 'not saved: the server does not answer' : '';
      if (!(e instanceof NotAnswering)) {
        this.requestError = e.message;
        this.render();
      }
    }
  }
}

// ----- the page -----------------------------------------------------------------

// Every card is refreshed in one round, and the next round starts a poll period after
// the last answer: fast while any wheel moves or is looked for. Between rounds the page
// sends nothing, which is how a tool (or a battery) can tell it is idle.
class Poller {
  constructor(cards) {
    this.cards = cards;
    this.timer = 0;
    this.running = false;
  }

  async round() {
    clearTimeout(this.timer);
    this.running = true;
    await Promise.all(this.cards.map((c) => c.refresh()));
    this.running = false;
    this.next(this.cards.some((c) => c.fast) ? FAST_POLL_MS : IDLE_POLL_MS);
  }

  next(ms) {
    clearTimeout(this.timer);
    this.timer = setTimeout(() => this.round(), ms);
  }

  // After a command: the next round comes soon, not a whole idle period later.
  hurry() {
    if (!this.running) this.next(FAST_POLL_MS);
  }
}

// The cards go in at once, each filled with its first state, so that nothing on the
// page moves when the wheels' data arrives; the footer follows them.
async function start() {
  initView();
  const link = new Link();
  const main = document.getElementById('wheels');
  const only = main.dataset.device;
  let listed = null;
  while (listed === null) {
    try {
      listed = await link.json('/management/v1/configureddevices');
    } catch (e) {
      if (!(e instanceof NotAnswering)) {
        setText(document.getElementById('loading'), `Cannot list the wheels: ${e.message}`);
        return;
      }
      await new Promise((resolve) => { setTimeout(resolve, IDLE_POLL_MS); });
    }
  }
  const devices = listed.Value.filter((d) => only === '' || String(d.DeviceNumber) === only);
  link.cards = devices.map((d) => new WheelCard(d, link));
  link.poller = new Poller(link.cards);
  await Promise.all(link.cards.map((c) => c.refresh()));
  link.poller.next(IDLE_POLL_MS);
  const shown = link.cards.map((c) => c.el);
  if (!devices.length) {
    const p = document.createElement('p');
    p.className = 'note';
    p.textContent = 'No filter wheel is served.';
    shown.push(p);
  }
  document.getElementById('loading').replaceWith(...shown);
  document.querySelector('footer').hidden = false;
}

document.addEventListener('DOMContentLoaded', start);
