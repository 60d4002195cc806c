// The incoming request dialog: who asks to see and control this computer, a warning against
// social-engineering calls, and a countdown to an automatic refusal.
import { h } from '../kit/dom.js';
import { icone } from '../kit/icones.js';
import { ModalDialog } from '../kit/modal.js';
import { caixaAlerta } from '../kit/formularios.js';
import { agruparIdProsa, nomeSeguro, t } from '../textos.js';
import { Avatar, fotoValida } from '../conta/comum.js';

const BARRA_CHEIA_MS = 60000;
const SEGUNDOS_FALADOS = new Set([30, 10, 5]);
const TICK_MS = 250;


export class RequestDialog {
  constructor(pedido, acoes) {
    this.pedido = pedido;
    this.acoes = acoes;
    this.respondido = false;
    this.ultimoSegundo = -1;
    this.timer = null;

    const deNome = nomeSeguro(pedido.deNome);
    const contaNome = nomeSeguro(pedido.conta?.nome);
    // Only a photo carried as data of an accepted type, never an address to fetch.
    const foto = fotoValida(pedido.conta?.foto) ? pedido.conta.foto : null;
    const comConta = !!pedido.conta && (contaNome !== '' || !!foto);
    const nome = comConta && contaNome ? contaNome : deNome;

    this.modal = new ModalDialog({
      titulo: t('pedido.titulo', { nome }),
      eyebrow: t('pedido.eyebrow'),
      icone: 'escudo',
      classe: 'modal-pedido',
      papel: 'alertdialog',
      aoEsc: () => this.responder('user_rejected'),
    });
    this.modal.tituloEl.classList.add('visualmente-oculto');

    const linhaComputador = h('p', { class: 'pedido-computador' }, t('pedido.conta.computador', { nome: deNome }));
    const linhaId = h('p', { class: 'pedido-id' }, icone('monitor', { tamanho: 14 }), t('pedido.id', { id: agruparIdProsa(pedido.deId) }));
    let quem;
    if (comConta) {
      const avatar = Avatar(nome, foto, 'lg', foto ? t('pedido.conta.fotoAlt', { nome }) : null);
      quem = h('div', { class: 'pedido-quem pedido-conta' }, avatar,
        h('div', { class: 'pedido-quem-textos' },
          contaNome ? h('p', { class: 'pedido-conta-nome' }, contaNome) : null,
          h('span', { class: 'tag tag-green', title: t('pedido.conta.verificadaDica') },
            icone('escudoOk', { tamanho: 14 }), t('pedido.conta.verificada'),
            h('span', { class: 'visualmente-oculto' }, ` ${t('pedido.conta.verificadaDica')}`)),
          linhaComputador, linhaId));
    } else {
      quem = h('div', { class: 'pedido-quem' }, linhaComputador, linhaId);
    }

    this.contador = h('span', { class: 'tag tag-amber pedido-contador', 'aria-hidden': 'true' });
    this.textoContador = h('span', {});
    this.contador.append(icone('relogio', { tamanho: 14 }), this.textoContador);
    this.barra = h('span', { class: 'progresso-barra' });
    this.leitor = h('p', { class: 'visualmente-oculto', 'aria-live': 'polite' });
    this.modal.corpo.append(
      quem,
      h('p', { class: 'pedido-texto' }, t('pedido.texto')),
      caixaAlerta('warn', 'atencao', null, t('pedido.aviso')),
      h('div', { class: 'pedido-contagem' }, this.contador, h('span', { class: 'progresso', 'aria-hidden': 'true' }, this.barra), this.leitor),
    );
    this.botaoRecusar = h('button', { type: 'button', class: 'btn btn-secondary', onclick: () => this.responder('user_rejected') },
      icone('x'), t('pedido.recusar'));
    this.botaoAceitar = h('button', { type: 'button', class: 'btn btn-primary', onclick: () => this.aceitar() },
      icone('check'), t('pedido.aceitar'));
    this.modal.rodape.append(this.botaoRecusar, this.botaoAceitar);
  }

  get el() { return this.modal.el; }
  get aberto() { return this.modal.aberto; }

  abrir() {
    this.modal.abrir(this.botaoRecusar);
    this.tick();
    if (!this.respondido) this.timer = setInterval(() => this.tick(), TICK_MS);
  }

  fechar() {
    this.respondido = true;
    clearInterval(this.timer);
    this.timer = null;
    this.modal.fechar();
  }

  tick() {
    const restante = Math.max(0, this.pedido.expiraEm - Date.now());
    const s = Math.ceil(restante / 1000);
    if (s !== this.ultimoSegundo) {
      this.ultimoSegundo = s;
      this.textoContador.textContent = t('pedido.contador', { s });
      if (SEGUNDOS_FALADOS.has(s)) this.leitor.textContent = t('pedido.contadorLeitor', { s });
    }
    this.barra.style.width = `${Math.min(100, (restante / BARRA_CHEIA_MS) * 100)}%`;
    if (restante === 0) this.responder('timeout');
  }

  aceitar() {
    if (this.respondido) return;
    this.fechar();
    this.acoes.aceitar(this.pedido.sessionId);
  }

  responder(motivo) {
    if (this.respondido) return;
    this.fechar();
    this.acoes.recusar(this.pedido.sessionId, motivo);
  }
}
