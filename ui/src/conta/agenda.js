// The "Agenda" tab of the account panel, the entry dialog, the home screen's save offer and the
// list functions the home screen shares.
//
// Contract with the account panel and set-up (painel.js):
// - `new AgendaTab(backend, {conectar(deviceId), aoMudarLista(lista)})`: `el`, `carregar()`
//   (called once per sign-in, the first time the tab shows), `destruir()` (drops the `agenda`
//   subscription). `aoMudarLista` gets every new list the tab takes.
// - `ordenarParaExibicao(lista)`: a sorted copy for display.
// - `abrirDialogoContato(backend, {deviceId, nome, agenda, aoSalvar(contato)})`: the new-entry
//   dialog.
// - `criarOfertaAgenda({deviceId, nome, dispensar(), salvar()})`: the offer element the home
//   screen shows after a controller session, or null.
import { h } from '../kit/dom.js';
import { LOCALE } from '../textos.js';

const colacao = new Intl.Collator(LOCALE, { sensitivity: 'base', numeric: true });

export function ordenarParaExibicao(lista) {
  return [...(lista ?? [])].sort((a, b) => colacao.compare(a.nome, b.nome) || a.deviceId - b.deviceId);
}

export class AgendaTab {
  constructor(backend, acoes) {
    this.backend = backend;
    this.acoes = acoes;
    this.el = h('section', { class: 'conta-aba-agenda' });
    this.desfazer = backend.on('agenda', (lista) => this.acoes.aoMudarLista?.(ordenarParaExibicao(lista)));
  }

  async carregar(atualizar = false) {
    try {
      this.acoes.aoMudarLista?.(ordenarParaExibicao(await this.backend.agenda(atualizar)));
    } catch {
      // the tab's own error state comes with the address-book screens
    }
  }

  destruir() {
    this.desfazer?.();
  }
}

export function abrirDialogoContato() {}

export function criarOfertaAgenda() {
  return null;
}
