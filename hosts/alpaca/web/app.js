// tavo-alpaca's page: every wheel (at /) or one (at /setup/v1/filterwheel/N/setup),
// driven through the server's Alpaca API and its settings endpoint only.
'use strict';

const FAST_POLL_MS = 250; // while a wheel moves or is being looked for
const IDLE_POLL_MS = 1000;
const LETTERS = 'ABCDEFGHIJK'.split('');

let transaction = 0;

// ----- theme --------------------------------------------------------------------

function setTheme(night) {
  document.documentElement.dataset.theme = night ? 'night' : 'day';
  document.getElementById('theme').setAttribute('aria-pressed', String(night));
  try {
    localStorage.setItem('tavo-theme', night ? 'night' : 'day');
  } catch (e) { /* storage refused: the switch still works for this visit */ }
}

function initTheme() {
  let night = false;
  try {
    night = localStorage.getItem('tavo-theme') === 'night';
  } catch (e) { /* as above */ }
  setTheme(night);
  document.getElementById('theme').addEventListener('click', () =>
    setTheme(document.documentElement.dataset.theme !== 'night'));
}

// ----- requests -----------------------------------------------------------------

class RequestError extends Error {}

async function reply(response) {
  if (!response.ok) {
    throw new RequestError(`${response.status}: ${(await response.text()).trim()}`);
  }
  return response.json();
}

async function alpacaGet(n, member) {
  transaction += 1;
  const url = `/api/v1/filterwheel/${n}/${member}?ClientTransactionID=${transaction}`;
  return reply(await fetch(url, { cache: 'no-store' }));
}

async function alpacaPut(n, member, params) {
  transaction += 1;
  const body = new URLSearchParams(Object.assign({ ClientTransactionID: transaction }, params));
  return reply(await fetch(`/api/v1/filterwheel/${n}/${member}`, { method: 'PUT', body }));
}

async function action(n, name) {
  return alpacaPut(n, 'action', { Action: name, Parameters: '' });
}

function showPageError(text) {
  const el = document.getElementById('page-error');
  el.textContent = text;
  el.hidden = !text;
}

// ----- one wheel ----------------------------------------------------------------

class WheelCard {
  constructor(device) {
    this.n = device.DeviceNumber;
    this.names = [];
    this.letter = null;
    this.connected = false;
    this.moving = false;
    this.busy = false;
    this.timer = 0;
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
    this.button('connect').addEventListener('click', () => this.toggleConnection());
    this.button('home').addEventListener('click', (e) =>
      this.command(() => action(this.n, 'Home'), true, e.currentTarget));
    this.button('clear').addEventListener('click', (e) =>
      this.command(() => action(this.n, 'ClearError'), false, e.currentTarget));
    this.el.querySelector('form').addEventListener('submit', (event) => {
      event.preventDefault();
      this.saveSetup();
    });
  }

  field(name) { return this.el.querySelector(`[data-field="${name}"]`); }
  button(name) { return this.el.querySelector(`[data-action="${name}"]`); }

  schedule(ms) {
    clearTimeout(this.timer);
    this.timer = setTimeout(() => this.refresh(), ms);
  }

  setFailure(text) {
    const el = this.field('failure');
    el.textContent = text ? `Failed: ${text}` : '';
    el.hidden = !text;
  }

  async refresh() {
    clearTimeout(this.timer);
    let fast = false;
    try {
      const info = JSON.parse((await action(this.n, 'WheelInfo')).Value);
      this.connected = info.Connected;
      fast = info.Connecting;
      this.showFacts(info);
      if (info.Connected) {
        const key = `${info.FilterCount}/${info.Letter}`;
        if (this.names.length !== info.FilterCount || this.letter !== info.Letter) {
          const names = await alpacaGet(this.n, 'names');
          if (names.ErrorNumber === 0) {
            this.names = names.Value;
            this.letter = info.Letter;
            this.buildSlots();
          }
        }
        if (this.setupLoadedFor !== key) {
          await this.loadSetup();
          this.setupLoadedFor = key;
        }
        const position = await alpacaGet(this.n, 'position');
        this.moving = position.ErrorNumber === 0 && position.Value === -1;
        fast = fast || this.moving;
        this.showPosition(position, info);
        this.setFailure(position.ErrorNumber !== 0 ? position.ErrorMessage : info.MotionFailure);
      } else {
        this.moving = false;
        this.field('position').textContent = info.Connecting ? 'looking for the wheel' : 'not connected';
        this.setFailure(null);
        if (this.setupLoadedFor === null) {
          await this.loadSetup();
          this.setupLoadedFor = 'disconnected';
        }
      }
      this.enable();
      showPageError('');
    } catch (e) {
      showPageError(`Filter wheel ${this.n}: ${e.message}`);
    }
    this.schedule(fast ? FAST_POLL_MS : IDLE_POLL_MS);
  }

  showFacts(info) {
    this.field('serial').textContent = info.Serial || '(none)';
    this.field('version').textContent = info.Version || 'unknown';
    this.field('count').textContent = info.FilterCount ? String(info.FilterCount) : 'unknown';
    this.field('connection').textContent =
      info.Connected ? 'connected' : info.Connecting ? 'connecting…' : 'disconnected';
    this.button('connect').textContent = info.Connected || info.Connecting ? 'Disconnect' : 'Connect';
    const status = info.Status || {};
    const raw = (v) => (v === undefined ? '–' : String(v));
    this.field('flag1').textContent = raw(status.Flag1);
    this.field('flag2').textContent = raw(status.Flag2);
    this.field('flag3').textContent = raw(status.Flag3);
    this.field('rawpos').textContent = raw(status.Position);
    this.field('sbyte5').textContent = raw(status.Byte5);
    const d = info.Description || {};
    this.field('dbyte5').textContent = d.Byte5 ? `${d.Byte5} ('${String.fromCharCode(d.Byte5)}')` : raw(d.Byte5);
    this.field('dbyte6').textContent = raw(d.Byte6);
  }

  showPosition(position, info) {
    const el = this.field('position');
    let current = -1;
    if (position.ErrorNumber !== 0) {
      el.textContent = position.Value >= 0 ? this.slotText(position.Value) : 'position unknown';
      current = position.Value;
    } else if (position.Value === -1) {
      el.textContent = info.Homing ? 'moving (homing)' : 'moving';
    } else {
      el.textContent = this.slotText(position.Value);
      current = position.Value;
    }
    this.el.querySelectorAll('.slots button').forEach((b, i) =>
      b.setAttribute('aria-current', String(i === current)));
  }

  slotText(position) {
    const name = this.names[position] || `Filter ${position + 1}`;
    return `Slot ${position + 1}: ${name} (Alpaca position ${position})`;
  }

  buildSlots() {
    const group = this.el.querySelector('.slots');
    group.replaceChildren();
    this.names.forEach((name, i) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.textContent = name;
      b.dataset.slot = String(i + 1);
      b.setAttribute('aria-label', `Slot ${i + 1}: ${name}`);
      b.addEventListener('click', () =>
        this.command(() => alpacaPut(this.n, 'position', { Position: String(i) }), true, b));
      group.append(b);
    });
  }

  // aria-disabled rather than disabled: a disabled button loses the keyboard focus.
  enable() {
    const idle = this.connected && !this.moving && !this.busy;
    const set = (b, on) => b.setAttribute('aria-disabled', String(!on));
    this.el.querySelectorAll('.slots button').forEach((b) => set(b, idle));
    set(this.button('home'), idle);
    set(this.button('clear'), this.connected && !this.busy);
    set(this.button('connect'), !this.busy);
  }

  static usable(button) { return button.getAttribute('aria-disabled') !== 'true'; }

  // Runs a PUT; a move or home shows "moving" at once, since the wheel has accepted it.
  async command(run, moves, button) {
    if (button && !WheelCard.usable(button)) return;
    this.busy = true;
    this.enable();
    try {
      const answer = await run();
      if (answer.ErrorNumber !== 0) {
        this.setFailure(answer.ErrorMessage);
      } else if (moves) {
        this.moving = true;
        this.field('position').textContent = 'moving';
        this.setFailure(null);
      }
    } catch (e) {
      showPageError(`Filter wheel ${this.n}: ${e.message}`);
    }
    this.busy = false;
    this.enable();
    this.schedule(moves ? FAST_POLL_MS : 0);
  }

  async toggleConnection() {
    if (!WheelCard.usable(this.button('connect'))) return;
    const on = this.button('connect').textContent === 'Connect';
    this.field('connection').textContent = on ? 'connecting…' : 'disconnecting…';
    // The page's Disconnect closes the wheel for every client: it releases all their holds.
    const release = async () =>
      reply(await fetch(`/setup/v1/filterwheel/${this.n}/disconnect`, { method: 'PUT' }));
    await this.command(() => (on ? alpacaPut(this.n, 'connected', { Connected: 'true' }) : release()), false);
  }

  // ----- setup --------------------------------------------------------------------

  settingsUrl() { return `/setup/v1/filterwheel/${this.n}/settings`; }

  async loadSetup() {
    const setup = await reply(await fetch(this.settingsUrl(), { cache: 'no-store' }));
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
      const response = await fetch(this.settingsUrl(), { method: 'PUT', body: new URLSearchParams(params) });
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
      this.refresh();
    } catch (e) {
      saved.textContent = '';
      showPageError(`Filter wheel ${this.n}: ${e.message}`);
    }
  }
}

// ----- the page -----------------------------------------------------------------

async function start() {
  initTheme();
  const main = document.getElementById('wheels');
  const only = main.dataset.device;
  try {
    const listed = await reply(await fetch('/management/v1/configureddevices', { cache: 'no-store' }));
    const devices = listed.Value.filter((d) => only === '' || String(d.DeviceNumber) === only);
    document.getElementById('loading').remove();
    if (!devices.length) {
      const p = document.createElement('p');
      p.className = 'note';
      p.textContent = 'No filter wheel is served.';
      main.append(p);
    }
    for (const device of devices) {
      const card = new WheelCard(device);
      main.append(card.el);
      card.refresh();
    }
  } catch (e) {
    showPageError(`Cannot list the wheels: ${e.message}`);
  }
}

document.addEventListener('DOMContentLoaded', start);
