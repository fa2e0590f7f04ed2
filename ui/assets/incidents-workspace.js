// The "Alarms & Incidents" frame: three tabs (incident review, event history, notification
// delivery) moved between by arrow keys, Home and End. A viewer gets an explanation instead of
// the review pane and opens on event history. Opening Recordings links nothing to an incident.

function el(tag, className, textValue) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (textValue !== undefined) node.textContent = textValue;
  return node;
}

const TABS = [['review', 'Incident review'], ['history', 'Event history'],
  ['delivery', 'Notification delivery']];
let workspaceSerial = 0;

export class IncidentsWorkspace {
  constructor(panel, history, delivery, openRecordings) {
    workspaceSerial += 1;
    const prefix = `incidents-${workspaceSerial}`;
    this.element = el('section', 'panel incidents-workspace');
    this.element.append(el('p', 'kicker', 'LOCAL NODE / INCIDENTS'),
        el('h2', 'panel-title', 'Alarms & Incidents'),
        el('p', 'group-note', 'Investigate a fault, review its frozen context and retrieve only ' +
          'the recordings the node actually associates.'));
    this.tablist = el('div', 'tabs');
    this.tablist.setAttribute('role', 'tablist');
    this.tablist.setAttribute('aria-label', 'Alarms & Incidents');
    let review = panel?.element ?? null;
    if (review === null) {
      review = el('div', 'detail-lines');
      review.append(el('p', 'detail-line', 'Grouped incident and recorded-evidence review ' +
          'require administrator access on this node. Event history and permitted notification ' +
          'status remain available.'));
    }
    const panes = {review, history, delivery};
    this.tabs = [];
    this.panes = [];
    for (const [id, label] of TABS) {
      const tab = el('button', 'tab', label);
      tab.type = 'button';
      tab.id = `${prefix}-tab-${id}`;
      tab.setAttribute('role', 'tab');
      const pane = el('div', 'tab-pane');
      pane.id = `${prefix}-pane-${id}`;
      pane.setAttribute('role', 'tabpanel');
      pane.setAttribute('aria-labelledby', tab.id);
      tab.setAttribute('aria-controls', pane.id);
      pane.append(panes[id]);
      tab.addEventListener('click', () => this.select(this.tabs.indexOf(tab), false));
      tab.addEventListener('keydown', (event) => this.#key(event));
      this.tabs.push(tab);
      this.panes.push(pane);
      this.tablist.append(tab);
    }
    const open = el('button', 'button secondary', 'Open Recordings');
    open.type = 'button';
    open.addEventListener('click', () => openRecordings());
    const recordings = el('div', 'row');
    recordings.append(open, el('p', 'group-note', 'Need a separate archive search? Opening ' +
        'Recordings does not link its results to the selected incident or infer a time range.'));
    this.element.append(this.tablist, ...this.panes, recordings);
    this.select(panel === null || panel === undefined ? 1 : 0, false);
  }

  select(index, focus) {
    this.tabs.forEach((tab, i) => {
      const selected = i === index;
      tab.setAttribute('aria-selected', String(selected));
      tab.tabIndex = selected ? 0 : -1;
      this.panes[i].hidden = !selected;
    });
    this.selected = index;
    if (focus) this.tabs[index].focus();
  }

  #key(event) {
    const last = this.tabs.length - 1;
    const moves = {ArrowRight: this.selected === last ? 0 : this.selected + 1,
      ArrowLeft: this.selected === 0 ? last : this.selected - 1, Home: 0, End: last};
    if (!(event.key in moves)) return;
    event.preventDefault();
    this.select(moves[event.key], true);
  }

  openDelivery() {
    this.select(2, true);
  }
}
