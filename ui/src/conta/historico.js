// The "Histórico" tab of the account panel.
//
// Contract with the account panel (painel.js): `new HistoryTab(backend)`: `el`, `carregar()`
// (called once per sign-in, the first time the tab shows), `definirDispositivos(lista)` (the
// linked devices, for the device filter; may come before or after `carregar`), `destruir()`.
import { h } from '../kit/dom.js';

export class HistoryTab {
  constructor(backend) {
    this.backend = backend;
    this.dispositivos = [];
    this.el = h('section', { class: 'conta-aba-historico' });
  }

  carregar() {}

  definirDispositivos(lista) {
    this.dispositivos = lista ?? [];
  }

  destruir() {}
}
