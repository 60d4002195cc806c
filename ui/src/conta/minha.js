// The "Minha conta" tab of the account panel: profile, password, two-factor and sign-out.
//
// Contract with the account panel (painel.js): `new MyAccountTab(backend, conta, {sair(),
// sairDeTodas()})`: `el`, `definirConta(conta)` (a new AccountStatus of the same e-mail),
// `destruir()`. `sair` and `sairDeTodas` return the backend's promise; the panel shows the toast
// for `sair`, the tab the one for signing out everywhere. The two-factor card opens
// `TotpEnrolmentDialog` of totp.js. The account screens' tests find the sign-out button by the
// class "conta-minha-sair" and the two-factor button by "conta-minha-2fa-ativar".
import { h, substituir } from '../kit/dom.js';
import { icone } from '../kit/icones.js';
import { botaoOcupado } from '../kit/formularios.js';
import { t } from '../textos.js';
import { TotpEnrolmentDialog } from './totp.js';

export class MyAccountTab {
  constructor(backend, conta, acoes) {
    this.backend = backend;
    this.acoes = acoes;
    this.el = h('section', { class: 'conta-aba-conteudo conta-aba-minha' });
    this.definirConta(conta);
  }

  definirConta(conta) {
    this.conta = conta;
    const sair = h('button', { type: 'button', class: 'btn btn-secondary conta-minha-sair' }, icone('sair'), t('conta.minha.sair'));
    sair.addEventListener('click', () => {
      const restaurar = botaoOcupado(sair, t('conta.minha.sair'));
      this.acoes.sair().catch(() => {}).finally(() => sair.isConnected && restaurar());
    });
    const ativar = conta?.doisFatores
      ? null
      : h('button', { type: 'button', class: 'btn btn-primary conta-minha-2fa-ativar', onclick: (e) => this.abrirDoisFatores(e.currentTarget) },
        icone('escudo'), t('conta.minha.2faAtivar'));
    substituir(this.el, h('div', { class: 'conta-aba-cabecalho' }, sair, ativar));
  }

  abrirDoisFatores(origem) {
    new TotpEnrolmentDialog(this.backend, origem).abrir();
  }

  destruir() {}
}
