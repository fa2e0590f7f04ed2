// The System workspace: this node's status (context, resources, the meter guide), the links to
// the configuration tasks of the other workspaces, and for administrators the editors of what
// the node runs after its next restart. Links only navigate; nothing here saves on its own.
import {TabList, actionButton, el, setText} from './workspace.js';

const T = {
  evidence: 'Resource and recording-storage observations below are live-monitor evidence, ' +
      'separate from management inventory. Missing measurements are not healthy readings.',
  admin: 'Current session: Administrator',
  operator: 'Current session: Operator',
  adminScope: 'Administrators review and change sources, recordings, delivery and node settings ' +
      'on this node.',
  operatorScope: 'Operators observe sources, acknowledge and mute alarms, and review recordings; ' +
      'configuration changes need an administrator.',
  sessions: 'The server exposes Admin and Operator sessions (the operator session keeps the ' +
      'viewer wire identity). Workflow presets are presentation choices, not account ' +
      'permissions.',
  closing: 'These links only navigate. They do not save settings, activate roles, start ' +
      'recording or send notifications. Software update checks remain an explicit administrator ' +
      'footer action.',
  closingStandalone: 'These links only navigate. They do not save settings, start recording or ' +
      'send notifications.',
};

export class SystemWorkspace {
  #active = false;
  #advanced = false;

  constructor(role, resources, meterGuide, navigate, openDelivery, openEnrollment, openPairing,
      standalone) {
    this.role = role;
    this.navigate = navigate;
    this.openDelivery = openDelivery;
    this.openEnrollment = openEnrollment;
    this.openPairing = openPairing;
    this.standalone = standalone;
    const root = el('section', 'panel system-workspace');
    root.append(el('p', 'kicker', 'LOCAL NODE / SYSTEM'));
    this.heading = el('h2', 'panel-title', standalone ? 'Monitor settings' :
      'Node settings & capacity');
    root.append(this.heading);
    this.statusPane = el('div', 'tab-pane');
    this.configPane = el('div', 'tab-pane');
    this.tabs = new TabList('System views', () => {});
    this.tabs.add('status', 'Node status', this.statusPane);
    this.tabs.add('config', 'Configuration & access', this.configPane);
    // Node status.
    this.contextLabel = el('p', 'detail-line');
    this.contextDetail = el('p', 'card-line');
    this.statusPane.append(this.contextLabel, this.contextDetail, el('p', 'group-note',
        T.evidence), resources, meterGuide);
    // Configuration & access.
    const admin = role === 'admin';
    this.configPane.append(el('p', 'detail-line', admin ? T.admin : T.operator),
        el('p', 'card-line', admin ? T.adminScope : T.operatorScope),
        el('p', 'card-line', T.sessions));
    const cards = el('div', 'task-cards');
    const card = (title, label, action) => {
      const node = el('div', 'task-card');
      const go = actionButton(label);
      go.addEventListener('click', action);
      node.append(el('h4', 'group-title', title), go);
      cards.append(node);
      return node;
    };
    card('Inputs & processing', 'Configure sources', () => navigate('sources'));
    card('Capture & retention', admin ? 'Set up recordings' : 'Review recordings',
        () => navigate('recordings'));
    this.routingCard = card('Routing & interfaces', 'Review routing', () => navigate('routes'));
    this.routingCard.hidden = true;
    // A task whose workspace is not part of this build gets no card that would do nothing.
    if (admin && openEnrollment) {
      card('Node enrollment & supervision', 'Open node enrollment', () => openEnrollment());
    }
    if (admin && openPairing) {
      card('Recorder source binding', 'Open recorder binding', () => openPairing());
    }
    if (openDelivery) card('Notification delivery', 'Review notification delivery', openDelivery);
    this.panels = el('div', 'settings-panels');
    this.configPane.append(cards, el('p', 'footnote', standalone ? T.closingStandalone :
      T.closing), this.panels);
    root.append(this.tabs.element, this.statusPane, this.configPane);
    this.element = root;
  }

  // The checker-only panel (standalone) or the UDP I/O limit panel join Configuration & access.
  enableRtcIoLimit(panel) {
    if (this.role === 'admin') this.panels.append(panel.element);
  }

  addSettingsPanel(panel) {
    if (this.role === 'admin') this.panels.append(panel.element);
  }

  // Roles and engine tabs exist only outside the standalone monitor.
  enableNodeRoles(rolesPanel, enginePanel) {
    if (this.standalone || this.role !== 'admin') return;
    const rolesPane = el('div', 'tab-pane');
    rolesPane.append(rolesPanel.element);
    const enginePane = el('div', 'tab-pane');
    enginePane.append(enginePanel.element);
    this.tabs.add('roles', 'Node roles', rolesPane);
    this.tabs.add('engine', 'Engine', enginePane);
    this.element.append(rolesPane, enginePane);
    this.tabs.select('roles', false);
  }

  addRecorderPeer(panel) {
    if (!this.standalone || this.role !== 'admin') return;
    const pane = el('div', 'tab-pane');
    pane.append(panel.element);
    this.tabs.add('peer', 'Recorder peer setup', pane);
    this.element.append(pane);
  }

  openSetup(tab) {
    if (this.role === 'admin' && this.tabs.has(tab)) this.tabs.select(tab, false);
    else this.tabs.select('status', false);
  }

  setActive(active) {
    this.#active = active;
  }

  setAdvanced(advanced) {
    this.#advanced = advanced;
    this.routingCard.hidden = !advanced;
  }

  setRecorderFocused() {}

  setMonitorFocused() {}

  updateContext(label, identity, detail, freshness) {
    setText(this.contextLabel, [label, identity].filter(Boolean).join(' · '));
    setText(this.contextDetail, [detail, freshness].filter(Boolean).join(' · '));
  }
}
